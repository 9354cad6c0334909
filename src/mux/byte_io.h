// Bounds-checked big-endian access to box bytes held in memory. Every read
// either yields the whole value or fails; nothing is clamped or zero-filled,
// so a box that lies about its length cannot make the decoder read past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"

namespace vd::mux {

using Bytes = std::vector<std::byte>;

// How an input can run out. A file that ends where the next top-level box
// would begin has simply ended; one that ends inside a box (a moof, an mdat
// header, a payload, anything) was cut short, as an interrupted download is,
// and nothing it holds may pass for a whole stream. Callers tell the two
// apart with isEndOfInput and isCutInput, also when wrapped in outer
// messages.
inline constexpr char kEndOfInput[] = "已到文件末尾";
inline constexpr char kCutInput[] = "输入文件不完整";
inline Error::Tag const cutInputTag;

[[nodiscard]] inline Error endOfInput() {
    return Error(kEndOfInput);
}
// "输入文件不完整：<where>".
[[nodiscard]] inline Error cutInput(std::string const& where) {
    return Error(fmt::format("{}：{}", kCutInput, where), cutInputTag);
}

// True when the error, or any cause it wraps, is a clean end of input.
[[nodiscard]] inline bool isEndOfInput(Error const& e) {
    for (Error const* p = &e; p != nullptr; p = p->cause()) {
        if (p->message() == kEndOfInput) return true;
    }
    return false;
}
// True when the error, or any cause it wraps, is an input cut short.
[[nodiscard]] inline bool isCutInput(Error const& e) {
    for (Error const* p = &e; p != nullptr; p = p->cause()) {
        if (p->is(cutInputTag)) return true;
    }
    return false;
}

class ByteReader {
public:
    explicit ByteReader(std::span<std::byte const> data) : data_(data) {}

    [[nodiscard]] std::size_t remaining() const { return data_.size() - pos_; }
    [[nodiscard]] std::size_t position() const { return pos_; }
    [[nodiscard]] bool empty() const { return remaining() == 0; }

    [[nodiscard]] Result<std::uint8_t> u8() { return readBE<std::uint8_t>(1); }
    [[nodiscard]] Result<std::uint16_t> u16() { return readBE<std::uint16_t>(2); }
    [[nodiscard]] Result<std::uint32_t> u24() { return readBE<std::uint32_t>(3); }
    [[nodiscard]] Result<std::uint32_t> u32() { return readBE<std::uint32_t>(4); }
    [[nodiscard]] Result<std::uint64_t> u64() { return readBE<std::uint64_t>(8); }

    // A view of the next n bytes; the view lives as long as the underlying data.
    [[nodiscard]] Result<std::span<std::byte const>> bytes(std::size_t n) {
        if (n > remaining()) return short_(n);
        auto out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }

    // Everything not read yet, as an owned copy (for fields kept verbatim).
    [[nodiscard]] Bytes rest() {
        Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.end());
        pos_ = data_.size();
        return out;
    }

private:
    template <typename T>
    Result<T> readBE(std::size_t n) {
        if (n > remaining()) return short_(n);
        T v = 0;
        for (std::size_t i = 0; i < n; ++i) v = static_cast<T>((v << 8) | std::to_integer<T>(data_[pos_ + i]));
        pos_ += n;
        return v;
    }

    [[nodiscard]] tl::unexpected<Error> short_(std::size_t n) const {
        return fail(fmt::format("box 数据不完整：需要 {} 字节，只剩 {} 字节", n, remaining()));
    }

    std::span<std::byte const> data_;
    std::size_t pos_ = 0;
};

class ByteWriter {
public:
    explicit ByteWriter(Bytes& out) : out_(out) {}

    void u8(std::uint8_t v) { out_.push_back(std::byte{v}); }
    void u16(std::uint16_t v) { writeBE(v, 2); }
    void u24(std::uint32_t v) { writeBE(v, 3); }
    void u32(std::uint32_t v) { writeBE(v, 4); }
    void u64(std::uint64_t v) { writeBE(v, 8); }
    void bytes(std::span<std::byte const> b) { out_.insert(out_.end(), b.begin(), b.end()); }

private:
    void writeBE(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
    }

    Bytes& out_;
};

}  // namespace vd::mux
