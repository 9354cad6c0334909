// The file operations the merge needs, behind one header so that the system
// calls stay in file_io_posix.cpp (chosen by CMake). Reads take explicit
// offsets, so a reader never depends on a shared file position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "common/error.h"

namespace vd::mux {

class InputFile {
public:
    [[nodiscard]] static Result<InputFile> open(std::filesystem::path const& path);

    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(InputFile const&) = delete;
    InputFile& operator=(InputFile const&) = delete;
    ~InputFile();

    // Fills `out` from `offset`. Fails with end of input when the file ends
    // at `offset`, with unexpected end of input when it ends inside the range.
    [[nodiscard]] Result<void> readExact(std::uint64_t offset, std::span<std::byte> out) const;
    [[nodiscard]] Result<std::uint64_t> size() const;
    [[nodiscard]] int fd() const { return fd_; }

private:
    explicit InputFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

class OutputFile {
public:
    // Creates or truncates the file, read-write, permission bits 0666 before
    // the umask.
    [[nodiscard]] static Result<OutputFile> create(std::filesystem::path const& path);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(OutputFile const&) = delete;
    OutputFile& operator=(OutputFile const&) = delete;
    ~OutputFile();

    // Appends all of `data` at the file's current end of writing.
    [[nodiscard]] Result<void> write(std::span<std::byte const> data);
    // Appends `length` bytes of `in` starting at `offset`, through the kernel
    // where it can (copy_file_range), through `scratch` otherwise. Fails with
    // end of input when `in` ends first.
    [[nodiscard]] Result<void> copyFrom(InputFile const& in, std::uint64_t offset, std::uint64_t length,
                                        std::span<std::byte> scratch);
    [[nodiscard]] Result<std::uint64_t> size() const;

private:
    explicit OutputFile(int fd) : fd_(fd) {}
    int fd_ = -1;
    bool kernelCopy_ = true;  // cleared once the kernel refuses this pair of files
};

// Write buffer over an OutputFile. Bytes sit in memory until the buffer is
// full or flush is called; nothing is flushed on destruction, so after a
// failure the file holds only what was already passed on.
class BufferedWriter {
public:
    static constexpr std::size_t kDefaultCapacity = 4u << 20;  // 4 MiB

    explicit BufferedWriter(OutputFile& out, std::size_t capacity = kDefaultCapacity);

    [[nodiscard]] Result<void> write(std::span<std::byte const> data);
    // Appends `length` bytes of `in` from `offset`. Small ranges are read into
    // the buffer; larger ones flush it and go file to file.
    [[nodiscard]] Result<void> copyFrom(InputFile const& in, std::uint64_t offset, std::uint64_t length);
    [[nodiscard]] Result<void> flush();

private:
    OutputFile& out_;
    std::unique_ptr<std::byte[]> buf_;
    std::size_t capacity_;
    std::size_t used_ = 0;
};

}  // namespace vd::mux
