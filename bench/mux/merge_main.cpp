// Runs one merge, for timing from the benchmark script:
//   mux_bench_merge <video.m4s> <audio.m4s> <output.mp4>
#include <cstdio>

#include "mux/mux.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: mux_bench_merge <video.m4s> <audio.m4s> <output.mp4>\n");
        return 2;
    }
    auto r = vd::mux::MergeFragmented(argv[1], argv[2], argv[3]);
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().text().c_str());
        return 1;
    }
    return 0;
}
