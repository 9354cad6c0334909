// Downloads one address with the program's engine, as the task worker does.
//   download_bench_fetch <url> <output>
#include <cstdio>

#include "download/download.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    auto r = vd::downloadWithRetry({argv[1]}, argv[2], "https://www.bilibili.com/", nullptr);
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().text().c_str());
        return 1;
    }
    return 0;
}
