/*
 * Implements the same file classes directly on POSIX descriptors. Each InputFile and OutputFile
 * owns one descriptor, closes it on destruction and hands it over on move, with −1 marking an
 * object that holds none. Reads use pread at explicit offsets, and writes go through write at the
 * descriptor's own position. Copies try copy_file_range first, then fall back to pread and write
 * through the caller's scratch buffer. Every call retries on EINTR, and failures carry
 * strerror(errno) under the merge's own text.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "mux/byte_io.h"
#include "mux/file_io.h"

namespace vd::mux {

namespace {

Error sysError(std::string what) {
    // Must run right after the failing call, before anything else can change errno.
    return Error(std::move(what), Error(std::strerror(errno)));
}

}  // namespace

Result<InputFile> InputFile::open(std::filesystem::path const& path) {
    // O_CLOEXEC keeps the descriptor out of programs started with exec.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(sysError(fmt::format("打开 {} 失败", path.string())));
    return InputFile(fd);
}

// The source is left at −1, so its destructor does not close the descriptor it handed over.
InputFile::InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
InputFile& InputFile::operator=(InputFile&& other) noexcept {
    // Without this check, a self-move would close the descriptor and then keep it.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}
InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> InputFile::readExact(std::uint64_t offset, std::span<std::byte> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        // pread cannot take an offset beyond off_t, so such a position is treated as the file
        // ending there.
        if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            return tl::unexpected(done == 0 ? endOfInput() : unexpectedEnd());
        }
        ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            // An interrupted read retries the same position.
            if (errno == EINTR) continue;
            return tl::unexpected(sysError("读取输入文件失败"));
        }
        // Zero bytes read: end of input when nothing was read, a cut otherwise.
        if (n == 0) return tl::unexpected(done == 0 ? endOfInput() : unexpectedEnd());
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::uint64_t> InputFile::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return tl::unexpected(sysError("读取输入文件大小失败"));
    return static_cast<std::uint64_t>(st.st_size);
}

Result<OutputFile> OutputFile::create(std::filesystem::path const& path) {
    // O_TRUNC empties any existing file of that name; permissions are 0666 before the umask.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return tl::unexpected(sysError(fmt::format("创建 {} 失败", path.string())));
    return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), kernelCopy_(other.kernelCopy_) {}
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        kernelCopy_ = other.kernelCopy_;
    }
    return *this;
}
OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> OutputFile::write(std::span<std::byte const> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(sysError("写入输出文件失败"));
        }
        // write may take fewer bytes than offered: of 10 bytes, if 6 are taken, the loop writes
        // the remaining 4.
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> OutputFile::copyFrom(InputFile const& in, std::uint64_t offset, std::uint64_t length,
                                  std::span<std::byte> scratch) {
    constexpr std::uint64_t kMaxOff = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    // Offset and end must both fit in off_t; an offset at off_t's maximum with length 1 is refused
    // before any copy.
    if (offset > kMaxOff || length > kMaxOff - offset) return tl::unexpected(endOfInput());
    while (length > 0 && kernelCopy_) {
        // A local copy, because copy_file_range advances the offset it is given; the member offset
        // advances by `n` below instead.
        off_t inOff = static_cast<off_t>(offset);
        // At most 2^30 bytes per call.
        std::size_t const chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
        // A null output offset makes the kernel write at the descriptor's position and advance it,
        // so the copy appends exactly as write would.
        ssize_t n = ::copy_file_range(in.fd(), &inOff, fd_, nullptr, chunk, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Different file systems on old kernels, special files, or no
            // support at all: fall back to reading and writing.
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) {
                // The flag stays cleared for later copies into this output.
                kernelCopy_ = false;
                break;
            }
            return tl::unexpected(sysError("复制数据失败"));
        }
        // Nothing copied means the input ended at `offset`.
        if (n == 0) return tl::unexpected(endOfInput());
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
    while (length > 0) {
        std::size_t const chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, scratch.size()));
        // Reads at an explicit offset, leaving the input descriptor's position untouched.
        ssize_t n = ::pread(in.fd(), scratch.data(), chunk, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(sysError("读取输入文件失败"));
        }
        if (n == 0) return tl::unexpected(endOfInput());
        // A short read is written as it came; the loop continues after it.
        if (auto w = write(scratch.first(static_cast<std::size_t>(n))); !w) return w;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<std::uint64_t> OutputFile::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return tl::unexpected(sysError("读取输出文件大小失败"));
    return static_cast<std::uint64_t>(st.st_size);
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
    // `used_` stays at most `capacity_`, so this cannot underflow; a fitting range is read into
    // the buffer's free tail.
    if (length <= capacity_ - used_) {
        auto dst = std::span<std::byte>(buf_.get() + used_, static_cast<std::size_t>(length));
        if (auto r = in.readExact(offset, dst); !r) {
            // A payload cut short is the end of the input, however far the
            // read got.
            if (isEndOfInput(r.error())) return tl::unexpected(endOfInput());
            return r;
        }
        // Advanced only after a full read, so a failure leaves the buffer as it was.
        used_ += static_cast<std::size_t>(length);
        return {};
    }
    // Flushing first keeps byte order in the output and frees the whole buffer for use as scratch.
    if (auto f = flush(); !f) return f;
    return out_.copyFrom(in, offset, length, std::span<std::byte>(buf_.get(), capacity_));
}

Result<void> BufferedWriter::flush() {
    // An empty buffer needs no write call.
    if (used_ == 0) return {};
    auto r = out_.write(std::span<std::byte const>(buf_.get(), used_));
    if (!r) return r;
    // Cleared only after a successful write, so a failed flush keeps its bytes.
    used_ = 0;
    return {};
}

}  // namespace vd::mux
