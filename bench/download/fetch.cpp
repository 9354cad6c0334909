// Downloads one address with the program's engine, as the task worker does.
//   download_bench_fetch <url> <output>
#include <cstdio>

#include "download/download.h"
#include "net/net.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    vd::net::Client net;
    vd::Request request;
    request.referer = "https://www.bilibili.com/";
    auto r = vd::downloadWithRetry(net, {argv[1]}, argv[2], request, nullptr);
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().text().c_str());
        return 1;
    }
    return 0;
}
