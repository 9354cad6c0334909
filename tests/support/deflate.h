// Compresses test data the way the video service may send it: `windowBits`
// as zlib's deflateInit2 takes it (15 zlib, 16 + 15 gzip, -15 raw deflate).
#pragma once

#include <algorithm>
#include <cstddef>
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

// `size` zero bytes squeezed as hard as zlib can, about a thousand to one:
// a bomb that inflates far past what it weighs. Compressed a megabyte at a
// time, so that the zeros are never held whole.
inline std::string deflateZeros(std::size_t size, int windowBits) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
    std::string zeros(1 << 20, '\0');
    std::string out;
    char buf[1 << 16];
    std::size_t left = size;
    do {
        std::size_t const chunk = std::min(left, zeros.size());
        left -= chunk;
        zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
        zs.avail_in = static_cast<uInt>(chunk);
        int const flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            deflate(&zs, flush);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0);
    } while (left > 0);
    deflateEnd(&zs);
    return out;
}

}  // namespace vd::test
