// Files and folders on POSIX systems.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace vd::platform {
namespace {

// "op path: reason", with the reason as the cause so that callers that
// name the file themselves can take the reason alone.
tl::unexpected<Error> osError(std::string const& op, std::string const& path, int err) {
    return fail(op + " " + path, Error(errnoText(err)));
}

// The path-less form serves the descriptor-based members, which keep no path, so the message names
// only the operation.
tl::unexpected<Error> osError(std::string const& op, int err) {
    return fail(op, Error(errnoText(err)));
}

// Handles hold the descriptor as an integer wide enough for any platform's handle; on POSIX it is
// narrowed back to the int that the system calls take.
int fdOf(std::intptr_t h) {
    return static_cast<int>(h);
}

int fdOf(UniqueHandle const& h) {
    return fdOf(h.get());
}

// A negative st_size is reported as 0, and the modification time keeps whole seconds only,
// dropping the nanoseconds.
FileInfo infoOf(struct stat const& st) {
    FileInfo f;
    f.isDir = S_ISDIR(st.st_mode);
    f.isRegular = S_ISREG(st.st_mode);
    f.isLink = S_ISLNK(st.st_mode);
    f.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    f.modTime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    return f;
}

// Any offset above this would wrap or turn negative when cast to off_t, so every positional call
// checks against it before casting.
constexpr std::uint64_t maxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

}  // namespace

// release() gives up ownership before the close, so the handle reads as closed afterwards; a close
// error is dropped because this is noexcept.
void UniqueHandle::reset() noexcept {
    if (isOpen()) ::close(fdOf(release()));
}

// With O_NOFOLLOW, a symbolic link as the last path element makes the open fail with ELOOP instead
// of being followed.
Result<File> File::openRead(std::string const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return osError("open", path, errno);
    return File(fd);
}

// The exclusive lock lasts while this descriptor stays open, and removeUnlessInUse leaves alone
// any file it cannot lock, so a file being written is not removed under its writer.
Result<File> File::createNew(std::string const& path, unsigned mode) {
    // O_EXCL also refuses a link in the last element, dangling or not.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return osError("open", path, errno);
    // Nobody else has the new file yet, so this cannot block; where the file
    // system has no locks the file is merely not protected from cleanup.
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    return File(fd);
}

// O_APPEND puts every write at the current end, even with other writers; mode applies only when
// the file is created here.
Result<File> File::openAppend(std::string const& path, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return osError("open", path, errno);
    return File(fd);
}

// f owns the descriptor from here on, so each early return below closes it. Anything but a regular
// file owned by the effective user is refused with EPERM.
Result<File> File::openOwned(std::string const& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return osError("open", path, errno);
    File f(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return osError("stat", path, errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return osError("open", path, EPERM);
    return f;
}

bool File::isOpen() const {
    return handle_.isOpen();
}

// Returns how many bytes were read, which may be fewer than out.size(), and 0 at or past the end.
// An offset above maxOffset is treated as past the end, and EINTR is retried.
Result<std::size_t> File::readAt(std::uint64_t offset, std::span<std::byte> out) const {
    if (offset > maxOffset) return 0;
    for (;;) {
        ssize_t n = ::pread(fdOf(handle_), out.data(), out.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return osError("read", errno);
    }
}

// pwrite may take only part of the span, so the rest goes at the advanced offset. Example: 10
// bytes at 100, 4 written, then 6 at 104. The bound is checked on every pass.
Result<void> File::writeAt(std::uint64_t offset, std::span<std::byte const> data) {
    while (!data.empty()) {
        if (offset > maxOffset) return osError("write", EFBIG);
        ssize_t n = ::pwrite(fdOf(handle_), data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("write", errno);
        }
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// Writes at the descriptor's position: the end for a file from openAppend, otherwise wherever
// truncate or earlier writes left it. Short writes loop until the span is used up.
Result<void> File::append(std::span<std::byte const> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fdOf(handle_), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("write", errno);
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Copies in the kernel from in at offset to this file's position, at most 1 GiB per call. A count
// below length is a partial copy, and 0 means the input ended. An empty optional means this pair
// of files cannot use copy_file_range. inOff is a copy, so in's own position never moves.
Result<std::optional<std::uint64_t>> File::appendFrom(File const& in, std::uint64_t offset, std::uint64_t length) {
    if (offset > maxOffset) return std::optional<std::uint64_t>(0);
    for (;;) {
        off_t inOff = static_cast<off_t>(offset);
        auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
        ssize_t n = ::copy_file_range(fdOf(in.handle_), &inOff, fdOf(handle_), nullptr, chunk, 0);
        if (n >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
        if (errno == EINTR) continue;
        // Different file systems on old kernels, special files, or no
        // support at all: the caller copies through memory.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF)
            return std::optional<std::uint64_t>();
        return osError("copy", errno);
    }
}

// The position is moved to the new size so that a following append continues at the end. Example:
// after truncate(100) the next append writes at byte 100.
Result<void> File::truncate(std::uint64_t size) {
    if (size > maxOffset || ::ftruncate(fdOf(handle_), static_cast<off_t>(size)) != 0)
        return osError("truncate", errno);
    if (::lseek(fdOf(handle_), static_cast<off_t>(size), SEEK_SET) < 0) return osError("seek", errno);
    return {};
}

Result<std::uint64_t> File::size() const {
    struct stat st {};
    if (::fstat(fdOf(handle_), &st) != 0) return osError("stat", errno);
    return static_cast<std::uint64_t>(st.st_size);
}

Result<void> File::sync() {
    if (::fsync(fdOf(handle_)) != 0) return osError("sync", errno);
    return {};
}

// The handle is released before close(), so it is never closed twice, even when close() fails; a
// second call returns success.
Result<void> File::close() {
    if (!handle_.isOpen()) return {};
    if (::close(fdOf(handle_.release())) != 0) return osError("close", errno);
    return {};
}

// Three ways, each used only when the one before is unsupported: renameat2 with RENAME_NOREPLACE,
// then link plus unlink, then a check followed by a plain rename. EINVAL or ENOSYS from renameat2
// means the flag is unsupported; any other error is returned.
Result<void> renameNoReplace(std::string const& from, std::string const& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return osError("rename", to, err);
    // File systems without the flag: a hard link fails on an existing name,
    // which gives the same guarantee.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {};
    }
    err = errno;
    if (err != EPERM && err != ENOSYS && err != EOPNOTSUPP) return osError("rename", to, err);
    // Nor links (some network and FUSE mounts): look, then rename. Only a
    // writer racing in the same instant could be replaced.
    if (!nameFree(to)) return osError("rename", to, EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return osError("rename", to, errno);
    return {};
}

// Flushes the file, then its folder. Example folder choices: "a/b.txt" gives "a", "/b.txt" gives
// "/", and "b.txt" gives ".".
Result<void> syncFile(std::string const& path) {
    UniqueHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.isOpen()) return osError("open", path, errno);
    if (::fsync(fdOf(file)) != 0) return osError("sync", path, errno);
    // The name lives in the folder: a new name is on the disk only once the
    // folder is.
    auto slash = path.find_last_of('/');
    std::string const folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    UniqueHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.isOpen()) return osError("open", folder, errno);
    if (::fsync(fdOf(dir)) != 0) return osError("sync", folder, errno);
    return {};
}

// rename() atomically replaces any file already at to.
Result<void> renameReplacing(std::string const& from, std::string const& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return osError("rename", to, errno);
    return {};
}

// A name that is already gone counts as removed, so repeating the call succeeds.
Result<void> removeFile(std::string const& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return osError("remove", path, errno);
}

// rmdir succeeds only on an empty folder; any failure is just false, with no reason given.
bool removeEmptyDir(std::string const& path) {
    return ::rmdir(path.c_str()) == 0;
}

// true when the file was removed; false when it is absent, a link, locked by another descriptor,
// or no longer the same regular file under that name. O_NONBLOCK keeps a FIFO at the name from
// blocking the open.
Result<bool> removeUnlessInUse(std::string const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A link in its place is not what we wrote: it stays.
        if (errno == ENOENT || errno == ELOOP) return false;
        return osError("open", path, errno);
    }
    UniqueHandle held(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        return osError("lock", path, errno);
    }
    // Only the very file that was checked goes, and only a regular one.
    struct stat opened {
    }, named{};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || ::lstat(path.c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return false;
    if (::unlink(path.c_str()) != 0) return osError("remove", path, errno);
    return true;
}

namespace {

// The names are collected before anything is removed, so removals do not disturb readdir. Linux
// reports a folder passed to unlink as EISDIR and POSIX allows EPERM; both lead to recursion.
// Other errors are ignored, and the final rmdir fails quietly if anything is left.
void removeTreeAt(int parent, char const* name) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR* d = ::fdopendir(fd)) {
            std::vector<std::string> names;
            while (dirent* e = ::readdir(d)) {
                std::string_view n = e->d_name;
                if (n != "." && n != "..") names.emplace_back(n);
            }
            for (auto const& n : names) {
                if (::unlinkat(::dirfd(d), n.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
                    removeTreeAt(::dirfd(d), n.c_str());
            }
            ::closedir(d);
        } else {
            ::close(fd);
        }
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

// A file or link goes in one unlink; anything else is removed as a folder tree. Best effort, with
// no result.
void removeTree(std::string const& path) {
    if (::unlink(path.c_str()) == 0) return;  // a file or a link, not followed
    removeTreeAt(AT_FDCWD, path.c_str());
}

// follow chooses stat over lstat; nullopt covers every failure, a missing path included.
std::optional<FileInfo> statPath(std::string const& path, bool follow) {
    struct stat st {};
    int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return std::nullopt;
    return infoOf(st);
}

// Only ENOENT counts as free: a dangling link is taken, and errors such as EACCES also read as not
// free.
bool nameFree(std::string const& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Entries that vanish between readdir and fstatat are skipped, links are described rather than
// followed, and the order is readdir's.
Result<std::vector<DirEntry>> listDir(std::string const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return osError("open", path, errno);
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int err = errno;
        ::close(fd);
        return osError("open", path, err);
    }
    std::vector<DirEntry> out;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back({std::string(n), infoOf(st)});
    }
    ::closedir(d);
    return out;
}

Result<Dir> Dir::open(std::string const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return osError("open", path, errno);
    return Dir(fd);
}

// The name is resolved against this folder's descriptor, so a later rename of the folder's path
// has no effect; a link is not followed.
Result<Dir> Dir::openChild(std::string const& name) const {
    int fd = ::openat(fdOf(handle_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return osError("open", name, errno);
    return Dir(fd);
}

// The kind comes from d_type; Unknown means the file system gave none, and statChild can settle
// it. Any failure gives an empty list, just as an empty folder does.
std::vector<Dir::Entry> Dir::entries() const {
    std::vector<Entry> out;
    // The stream takes a descriptor of its own, so this one stays usable.
    int fd = ::openat(fdOf(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return out;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return out;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        Kind k = Kind::Other;
        if (e->d_type == DT_DIR)
            k = Kind::Folder;
        else if (e->d_type == DT_REG)
            k = Kind::Regular;
        else if (e->d_type == DT_UNKNOWN)
            k = Kind::Unknown;
        out.push_back({std::string(n), k});
    }
    ::closedir(d);
    return out;
}

std::optional<FileInfo> Dir::statChild(std::string const& name, bool follow) const {
    struct stat st {};
    if (::fstatat(fdOf(handle_), name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return infoOf(st);
}

// An existing folder is accepted, but lstat refuses a link in its place, and it must belong to the
// effective user. Example: mode 0755 has 0755 & 0077 = 055, so it is chmod'ed to 0700.
Result<void> makePrivateDir(std::string const& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return osError("mkdir", path, errno);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return osError("stat", path, errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return osError("mkdir", path, EPERM);
    if ((st.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0) return osError("chmod", path, errno);
    return {};
}

// XDG_CACHE_HOME counts only when it is absolute; otherwise HOME, then the passwd entry. Returns
// empty when no home is found.
std::string userCacheDir() {
    if (char const* x = std::getenv("XDG_CACHE_HOME"); x && x[0] == '/') return x;
    std::string home;
    if (char const* h = std::getenv("HOME"); h && *h) home = h;
    if (home.empty())
        if (passwd const* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    return home.empty() ? std::string() : home + "/.cache";
}

std::int64_t processId() {
    return static_cast<std::int64_t>(::getpid());
}

// l owns the descriptor before the lock is tried, so a failure closes it. If another process holds
// the lock, flock's EWOULDBLOCK is returned. The lock lasts as long as the LockFile.
Result<LockFile> LockFile::acquire(std::string const& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return osError("open", path, errno);
    LockFile l(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return osError("lock", path, errno);
    // The file may have been removed (by a holder that was done with it)
    // between our open and our lock: a lock on a file no longer under that
    // name guards nothing.
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino)
        return osError("lock", path, EAGAIN);
    return l;
}

}  // namespace vd::platform
