// The file operations the merge needs, over the platform's file type. Reads
// take explicit offsets, so a reader never depends on a shared file position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "common/error.h"
#include "mux/mux.h"
#include "platform/platform.h"

namespace vd::mux {

class InputFile {
public:
    [[nodiscard]] static Result<InputFile> open(std::filesystem::path const& path);

    // Reads from here on wait for their bytes through `arriving`, which must
    // outlive the file.
    void follow(AwaitBytes const* arriving) { arriving_ = arriving; }

    // Fills `out` from `offset`. Fails with end of input when the file ends
    // at `offset`, with a cut input when it ends inside the range.
    [[nodiscard]] Result<void> readExact(std::uint64_t offset, std::span<std::byte> out) const;
    [[nodiscard]] Result<std::uint64_t> size() const;
    // The size, once the file holds `end` bytes or will not grow further.
    // Whoever reads a range through file() asks this for its end first.
    [[nodiscard]] Result<std::uint64_t> sizeAtLeast(std::uint64_t end) const;
    [[nodiscard]] platform::File const& file() const { return file_; }

private:
    explicit InputFile(platform::File file) : file_(std::move(file)) {}
    [[nodiscard]] Result<void> await(std::uint64_t end) const;

    platform::File file_;
    AwaitBytes const* arriving_ = nullptr;
};

class OutputFile {
public:
    // Creates a new file, read-write, permission bits 0666 before the umask;
    // fails when the name is taken (by a file or a link).
    [[nodiscard]] static Result<OutputFile> create(std::filesystem::path const& path);

    // Appends all of `data` at the file's current end of writing.
    [[nodiscard]] Result<void> write(std::span<std::byte const> data);
    // Appends `length` bytes of `in` starting at `offset`, through the kernel
    // where it can (copy_file_range), through `scratch` otherwise. Fails with
    // a cut input when `in` ends first.
    [[nodiscard]] Result<void> copyFrom(InputFile const& in, std::uint64_t offset, std::uint64_t length,
                                        std::span<std::byte> scratch);
    // Writes over bytes already written, for a header whose value is known
    // only at the end; the file does not grow.
    [[nodiscard]] Result<void> writeAt(std::uint64_t offset, std::span<std::byte const> data);
    [[nodiscard]] Result<std::uint64_t> size() const;
    // Closes the file without waiting for the disk: the bytes reach it in
    // the system's own time. Asking for writeback along the way made the
    // merge wait for the disk whenever its queue was full; whoever must know
    // the bytes there syncs the file afterwards, off the task's path.
    [[nodiscard]] Result<void> close();
    // Closes the file, or with `keep` hands it over still open, so that it
    // stays in use (see platform::removeUnlessInUse) until its owner has
    // renamed it.
    [[nodiscard]] Result<void> finish(platform::File* keep);

private:
    explicit OutputFile(platform::File file) : file_(std::move(file)) {}

    platform::File file_;
    std::uint64_t written_ = 0;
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
    // the buffer; larger ones flush it and go file to file. Fails with a cut
    // input when `in` ends first.
    [[nodiscard]] Result<void> copyFrom(InputFile const& in, std::uint64_t offset, std::uint64_t length);
    [[nodiscard]] Result<void> flush();

private:
    OutputFile& out_;
    std::unique_ptr<std::byte[]> buf_;
    std::size_t capacity_;
    std::size_t used_ = 0;
};

}  // namespace vd::mux
