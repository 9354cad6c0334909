// Compresses test data the way the video service may send it: `windowBits`
// as zlib's deflateInit2 takes it (15 zlib, 16 + 15 gzip, -15 raw deflate).
#pragma once

#include <string>

#include <zlib.h>

namespace vd::test {

inline std::string deflateWith(std::string const& in, int windowBits) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, in.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace vd::test
