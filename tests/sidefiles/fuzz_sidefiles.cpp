// libFuzzer target: the comment file and the subtitle file are the
// service's answers, outside input like any other. Reading them and making
// the side files from whatever they hold must never crash, hang or grow
// without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sidefiles/sidefiles.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view in(reinterpret_cast<char const*>(data), size);
    using namespace vd::sidefiles;

    if (auto comments = parseCommentXml(in)) {
        for (Overflow full : {Overflow::Drop, Overflow::Wait}) {
            AssScript s = toAss(comments->Comments, {.Width = 320, .Height = 180, .WhenFull = full, .VideoSeconds = 600});
            if (s.Shown + s.Dropped + s.Skipped != comments->Comments.size()) __builtin_trap();
        }
    }
    if (auto cues = parseSubtitleFile(in)) {
        (void)toSrt(*cues, 0);
        (void)toSrt(*cues, 60);
    }
    NfoInfo info;
    info.Title = std::string(in);
    (void)toNfo(info);
    return 0;
}
