// libFuzzer target: pasted links, the service's answers and the stored index
// are outside input. Every decoder and every step that works on what they
// produce must fail cleanly on anything.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "library/library.h"
#include "library/names.h"
#include "service/answers.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view in(reinterpret_cast<char const*>(data), size);

    (void)vd::ParseLink(in);

    auto use = [](vd::Result<vd::ParseResult> const& r) {
        if (!r) return;
        (void)vd::json::encode(vd::toJSON(*r));
        (void)vd::outputFor("/dl", r->Kind, r->Title, r->Collection);
    };
    use(vd::videoFromAnswer(in));
    use(vd::bangumiFromAnswer(836402, in));

    for (bool pgc : {false, true}) {
        auto play = vd::playurlFromAnswer(pgc, in);
        if (!play) continue;
        for (std::int64_t duration : {0LL, 1324LL, 1LL << 40}) {
            for (auto const& q : vd::pickQualities(duration, *play)) (void)vd::json::encode(vd::toJSON(q));
        }
        for (int qn : {0, 80, 127}) (void)vd::chooseStreams(qn, *play);
    }

    (void)vd::qrCodeFromAnswer(in);
    (void)vd::qrPollFromAnswer(in);
    (void)vd::navFromAnswer(in);

    (void)vd::decodeLibrary(in);
    (void)vd::sanitize(in);
    (void)vd::lowerPath(in);
    return 0;
}
