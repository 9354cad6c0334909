// Runs one merge, or one single-track write, for timing from the benchmark
// script:
//   mux_bench_merge <video.m4s> <audio.m4s> <output.mp4>   video and audio
//   mux_bench_merge <video.m4s> - <output.mp4>             the video alone
//   mux_bench_merge --audio <audio.m4s> <output>           the audio alone (M4A or FLAC)
#include <cstdio>
#include <string>

#include "mux/mux.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: mux_bench_merge <video.m4s> <audio.m4s|-> <output.mp4>\n"
                     "       mux_bench_merge --audio <audio.m4s> <output>\n");
        return 2;
    }
    std::string const first = argv[1];
    std::string const second = argv[2];
    vd::Result<void> r;
    if (first == "--audio") {
        auto kind = vd::mux::writeAudioOnly(argv[2], argv[3]);
        if (!kind) r = tl::unexpected(kind.error());
    } else {
        r = vd::mux::MergeFragmented(argv[1], second == "-" ? std::string() : second, argv[3]);
    }
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().text().c_str());
        return 1;
    }
    return 0;
}
