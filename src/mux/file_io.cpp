/*
 * Gives the merge its file access over the platform file type. InputFile reads at explicit offsets
 * and, once `follow` has set a waiter, first waits until the wanted end has arrived. OutputFile
 * appends, counts in `written_` what it has appended, and overwrites only inside that count.
 * BufferedWriter gathers small writes and small copied ranges in one heap buffer and passes them
 * to OutputFile::write on flush. Larger ranges flush first and reuse that buffer as scratch for
 * OutputFile::copyFrom. Platform errors keep only their innermost cause's message, under the
 * merge's own text.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/paths.h"
#include "mux/byte_io.h"
#include "mux/file_io.h"

namespace vd::mux {

namespace {

// Kernel copies go in steps, so that no single call holds the file long.
constexpr std::uint64_t copyStep = 16u << 20;

// The system's reason alone: the merge's own text already says what failed.
Error ioError(std::string what, Error const& cause) {
    // Walks to the innermost cause, so a chain A→B→C becomes `what` over C's message alone.
    Error const* reason = &cause;
    while (reason->cause()) reason = reason->cause();
    return Error(std::move(what), Error(reason->message()));
}

// `length` bytes were wanted from `from`, and the input ended at `at`.
Error copyCut(std::uint64_t from, std::uint64_t length, std::uint64_t at) {
    return cutInput(fmt::format("读取 @{} 起的 {} 字节时文件在 {} 字节处结束", from, length, at));
}

}  // namespace

Result<InputFile> InputFile::open(std::filesystem::path const& path) {
    auto f = platform::File::openRead(textOf(path));
    if (!f) return tl::unexpected(ioError(fmt::format("打开 {} 失败", textOf(path)), f.error()));
    return InputFile(std::move(*f));
}

Result<void> InputFile::await(std::uint64_t end) const {
    // Without a waiter the file is taken as complete; a false answer means the bytes up to `end`
    // will not come, an error distinct from end of input.
    if (arriving_ && !(*arriving_)(end)) return fail("输入文件在读取时被放弃");
    return {};
}

Result<void> InputFile::readExact(std::uint64_t offset, std::span<std::byte> out) const {
    // Saturates instead of wrapping, so an offset near 2^64 waits for the largest offset rather
    // than for a small wrapped value that would pass at once.
    std::uint64_t const end = offset > std::numeric_limits<std::uint64_t>::max() - out.size()
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : offset + out.size();
    VD_TRY(await(end));
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = file_.readAt(offset + done, out.subspan(done));
        if (!n) return tl::unexpected(ioError("读取输入文件失败", n.error()));
        // Zero bytes means the file has ended. With nothing read the file ends exactly at
        // `offset`. Otherwise it is a cut: 100 bytes wanted at 40 from a file ending at 90 reports
        // a cut at 90.
        if (*n == 0) {
            if (done == 0) return tl::unexpected(endOfInput());
            return tl::unexpected(copyCut(offset, out.size(), offset + done));
        }
        done += *n;
    }
    return {};
}

Result<std::uint64_t> InputFile::size() const {
    auto n = file_.size();
    if (!n) return tl::unexpected(ioError("读取输入文件大小失败", n.error()));
    return *n;
}

Result<std::uint64_t> InputFile::sizeAtLeast(std::uint64_t end) const {
    // Waits first, so the size returned counts every byte up to `end` that was going to arrive.
    VD_TRY(await(end));
    return size();
}

Result<OutputFile> OutputFile::create(std::filesystem::path const& path) {
    auto f = platform::File::createNew(textOf(path), 0666);
    if (!f) return tl::unexpected(ioError(fmt::format("创建 {} 失败", textOf(path)), f.error()));
    return OutputFile(std::move(*f));
}

Result<void> OutputFile::write(std::span<std::byte const> data) {
    if (auto w = file_.append(data); !w) return tl::unexpected(ioError("写入输出文件失败", w.error()));
    // Grows only after a successful append, so it bounds what writeAt may touch.
    written_ += data.size();
    return {};
}

Result<void> OutputFile::copyFrom(InputFile const& in, std::uint64_t offset, std::uint64_t length,
                                  std::span<std::byte> scratch) {
    // Refuses a range whose end does not fit in 64 bits before any byte moves.
    if (length > std::numeric_limits<std::uint64_t>::max() - offset) return tl::unexpected(copyCut(offset, length, 0));
    std::uint64_t const from = offset;
    std::uint64_t const total = length;
    while (length > 0 && kernelCopy_) {
        auto n = file_.appendFrom(in.file(), offset, std::min(length, copyStep));
        if (!n) return tl::unexpected(ioError("复制数据失败", n.error()));
        // An empty success means the kernel will not copy between these files; the flag stays
        // cleared for later calls on this output, and the rest goes through `scratch`.
        if (!*n) {
            kernelCopy_ = false;
            break;
        }
        // The cut names the whole requested range, with the offset where the input ran out.
        if (**n == 0) return tl::unexpected(copyCut(from, total, offset));
        // Kernel-copied bytes bypass write, so `written_` is advanced here.
        written_ += **n;
        offset += **n;
        length -= **n;
    }
    while (length > 0) {
        // Each round reads at most `scratch.size()` bytes; a short read is written as it came and
        // the next round continues from there.
        std::size_t const chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, scratch.size()));
        auto n = in.file().readAt(offset, scratch.first(chunk));
        if (!n) return tl::unexpected(ioError("读取输入文件失败", n.error()));
        if (*n == 0) return tl::unexpected(copyCut(from, total, offset));
        // Goes through write so that `written_` counts these bytes too.
        if (auto w = write(scratch.first(*n)); !w) return w;
        offset += *n;
        length -= *n;
    }
    return {};
}

Result<void> OutputFile::writeAt(std::uint64_t offset, std::span<std::byte const> data) {
    // Two comparisons keep offset + size from overflowing: with 100 bytes written, 8 bytes at
    // offset 96 fail because 8 > 100 − 96.
    if (offset > written_ || data.size() > written_ - offset) return fail("写入位置超出已写的数据");
    if (auto w = file_.writeAt(offset, data); !w) return tl::unexpected(ioError("写入输出文件失败", w.error()));
    return {};
}

Result<std::uint64_t> OutputFile::size() const {
    auto n = file_.size();
    if (!n) return tl::unexpected(ioError("读取输出文件大小失败", n.error()));
    return *n;
}

Result<void> OutputFile::close() {
    if (auto c = file_.close(); !c) return tl::unexpected(ioError("写入输出文件失败", c.error()));
    return {};
}

Result<void> OutputFile::finish(platform::File* keep) {
    if (keep == nullptr) return close();
    *keep = std::move(file_);
    return {};
}

BufferedWriter::BufferedWriter(OutputFile& out, std::size_t capacity)
    : out_(out), buf_(new std::byte[capacity]), capacity_(capacity) {}

Result<void> BufferedWriter::write(std::span<std::byte const> data) {
    while (!data.empty()) {
        if (used_ == capacity_) {
            if (auto f = flush(); !f) return f;
        }
        std::size_t const n = std::min(data.size(), capacity_ - used_);
        std::memcpy(buf_.get() + used_, data.data(), n);
        used_ += n;
        data = data.subspan(n);
    }
    return {};
}

Result<void> BufferedWriter::copyFrom(InputFile const& in, std::uint64_t offset, std::uint64_t length) {
    // `used_` never exceeds `capacity_`, so the subtraction cannot underflow; a fitting range is
    // read straight into the buffer's free tail.
    if (length <= capacity_ - used_) {
        auto dst = std::span<std::byte>(buf_.get() + used_, static_cast<std::size_t>(length));
        if (auto r = in.readExact(offset, dst); !r) {
            // A payload that is not there at all is as cut as one that
            // stops halfway.
            if (isEndOfInput(r.error())) return tl::unexpected(copyCut(offset, length, offset));
            return r;
        }
        // Grows only after a full read, so a failed read leaves the buffered bytes as they were.
        used_ += static_cast<std::size_t>(length);
        return {};
    }
    // Flushing first keeps the buffered bytes ahead of the copied range in the output; the whole
    // buffer then serves as scratch.
    if (auto f = flush(); !f) return f;
    return out_.copyFrom(in, offset, length, std::span<std::byte>(buf_.get(), capacity_));
}

Result<void> BufferedWriter::flush() {
    if (used_ == 0) return {};
    auto r = out_.write(std::span<std::byte const>(buf_.get(), used_));
    if (!r) return r;
    // Reset only on success, so a failed flush keeps its bytes buffered.
    used_ = 0;
    return {};
}

}  // namespace vd::mux
