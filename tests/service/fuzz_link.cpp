// libFuzzer target: the link recogniser and RE2 running the two patterns it
// stands for must find the same match, at the same place, in any text; and
// every link found in any text must be one the forms allow: ids in range,
// a short link's path of its own alphabet, a BV id that is one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <re2/re2.h>

#include "service/service.h"

namespace {

RE2::Options latin1() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
}

void same(std::optional<std::string_view> ours, RE2 const& re, std::string_view text) {
    re2::StringPiece capture;
    bool theirs = RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &capture);
    if (ours.has_value() != theirs) std::abort();
    if (ours && (ours->data() != capture.data() || ours->size() != capture.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static RE2 const bv(R"((?i)\b(BV[0-9A-Za-z]{10})\b)", latin1());
    static RE2 const ep(R"((?i)ep(\d{4,}))", latin1());
    std::string_view text(reinterpret_cast<char const*>(data), size);
    same(vd::findBvid(text), bv, text);
    same(vd::findEpisodeDigits(text), ep, text);
    (void)vd::ParseLink(text);
    for (auto const& link : vd::findLinks(text)) {
        if (link.AID < 0 || link.ID < 0 || link.Mid < 0 || link.Page < 0 || link.Page > 9999) std::abort();
        if (!link.BVID.empty() && (link.BVID.size() != 12 || !vd::findBvid(link.BVID))) std::abort();
        if (link.Kind == vd::LinkKind::Short && (link.Path.size() < 2 || link.Path.size() > 33 || link.Path[0] != '/'))
            std::abort();
        // What is found alone is found again.
        if (link.Kind == vd::LinkKind::Video && !link.BVID.empty() && vd::findLinks(link.BVID).size() != 1) std::abort();
    }
    if (size >= 8) {
        std::int64_t aid = 0;
        for (int i = 0; i < 8; ++i) aid = (aid << 8) | data[i];
        aid &= (std::int64_t{1} << 51) - 1;
        if (aid > 0 && vd::aidOf(vd::bvidOf(aid)) != aid) std::abort();
    }
    return 0;
}
