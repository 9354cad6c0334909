// The comments of a busy video turned into an ASS script: a comment file of
// 20,000 comments (the service's XML, as a 24-minute video with many
// viewers has), read and laid out, with comments that find no room dropped
// and, beside it, made to wait. The target is under 200 ms for the whole.
//
//   sidefiles_ass_bench [comments] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <fmt/format.h>

#include "sidefiles/sidefiles.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vd::sidefiles;

std::string commentFile(int count) {
    std::mt19937 rng(42);
    char const* const words[] = {"来了来了", "前方高能", "哈哈哈哈哈哈", "这个磁头臂拆得好利落",
                                 "T8 &amp; T6 就够了", "awsl", "下集什么时候更？", "&lt;拆机名场面&gt;",
                                 "已三连，支持一下UP主，做得太好了"};
    int const modes[] = {1, 1, 1, 1, 1, 1, 1, 4, 5, 6, 7};
    int const sizes[] = {18, 25, 25, 25, 25, 36};
    std::uniform_real_distribution<double> when(0, 1440);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><i><chatserver>chat.bilibili.com</chatserver>";
    for (int i = 0; i < count; ++i) {
        xml += fmt::format("<d p=\"{:.5f},{},{},{},1739351022,0,5f3a9c1e,{},10\">{}</d>", when(rng), modes[rng() % 11],
                           sizes[rng() % 6], rng() % 3 == 0 ? rng() % 0x1000000 : 16777215, 1798210344128512768ull + i,
                           words[rng() % 9]);
    }
    return xml + "</i>";
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    int const count = argc > 1 ? std::atoi(argv[1]) : 20000;
    int const runs = argc > 2 ? std::atoi(argv[2]) : 7;
    std::string const xml = commentFile(count);
    for (Overflow full : {Overflow::Drop, Overflow::Wait}) {
        double bestRead = 1e9, bestLayout = 1e9, bestWhole = 1e9;
        AssScript last;
        for (int r = 0; r < runs; ++r) {
            auto const t0 = Clock::now();
            auto file = parseCommentXml(xml);
            auto const t1 = Clock::now();
            if (!file) {
                std::fprintf(stderr, "%s\n", file.error().text().c_str());
                return 1;
            }
            last = toAss(std::move(file->Comments), {.WhenFull = full, .VideoSeconds = 1440});
            auto const t2 = Clock::now();
            bestRead = std::min(bestRead, ms(t1 - t0));
            bestLayout = std::min(bestLayout, ms(t2 - t1));
            bestWhole = std::min(bestWhole, ms(t2 - t0));
        }
        std::printf(
            "%d comments (%.1f MB of XML), %s: read %.1f ms + layout %.1f ms = %.1f ms (best of %d; target < 200 ms)"
            " -> %.1f MB of ASS, %zu shown, %zu without room, %zu skipped\n",
            count, xml.size() / 1048576.0, full == Overflow::Drop ? "dropped when full" : "waiting when full",
            bestRead, bestLayout, bestWhole, runs, last.Text.size() / 1048576.0, last.Shown, last.Dropped,
            last.Skipped);
    }
    return 0;
}
