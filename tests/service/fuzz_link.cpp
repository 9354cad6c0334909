// libFuzzer target: the link recogniser and RE2 running the two patterns it
// stands for must find the same match, at the same place, in any text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "link_reference.h"
#include "service/service.h"

namespace {

void same(std::optional<std::string_view> ours, std::optional<std::string_view> theirs) {
    if (ours.has_value() != theirs.has_value()) std::abort();
    if (ours && (ours->data() != theirs->data() || ours->size() != theirs->size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static vd::test::LinkReference const reference;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    same(vd::findBvid(text), vd::test::re2Match(reference.bv, text));
    same(vd::findEpisodeDigits(text), vd::test::re2Match(reference.ep, text));
    (void)vd::ParseLink(text);
    return 0;
}
