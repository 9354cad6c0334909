// Every operating-system service the program uses beyond portable C++ goes
// through this header. Each operation has one implementation per system
// (src/platform/linux, src/platform/windows), chosen by CMake.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vd::platform {

using Bytes = std::vector<std::uint8_t>;

// Words for the system's own services. The program's texts name them as the
// user of this system knows them: the same sentence says "Windows DPAPI"
// there and the desktop keyring here. One table per system
// (linux/texts.cpp, windows/texts.cpp); the page receives it with the status.
struct PlatformTexts {
    // Pieces of the page's sentences about the remembered cookie:
    // "已用 <b>{secretStore}</b> 加密保存到磁盘。密文只有{secretOwner}能解开",
    // "它们可以{secretSameUser}把它解开".
    std::string_view secretStore;
    std::string_view secretOwner;
    std::string_view secretSameUser;
    // Between the levels of a path in the naming rules and shown paths.
    std::string_view pathSeparator;
    // Whole texts of the program's own: the start-up line of a restored
    // cookie, the heads of the credential errors, the log line and the box
    // of the browser fallback, and the default configuration folder as the
    // option help names it.
    std::string_view loginRestored;
    std::string_view encryptFailed;
    std::string_view decryptFailed;
    std::string_view noWindowLog;
    std::string_view noWindowBox;
    std::string_view configDirDefault;
};

[[nodiscard]] PlatformTexts const& platformTexts();

// The table's keys, in order, as the page reads them.
template <typename F>
void eachPlatformText(PlatformTexts const& t, F&& f) {
    f("secretStore", t.secretStore);
    f("secretOwner", t.secretOwner);
    f("secretSameUser", t.secretSameUser);
    f("pathSeparator", t.pathSeparator);
    f("loginRestored", t.loginRestored);
    f("encryptFailed", t.encryptFailed);
    f("decryptFailed", t.decryptFailed);
    f("noWindowLog", t.noWindowLog);
    f("noWindowBox", t.noWindowBox);
    f("configDirDefault", t.configDirDefault);
}

// Desktop interaction.

// A modal error box. Returns when dismissed. Shows nothing when either text
// contains a NUL; without a display the box is written to stderr instead.
void messageBox(std::string const& title, std::string const& text);

// Makes stdout/stderr reach a console the user can see (the terminal the
// program was started from, or its controlling terminal).
[[nodiscard]] bool enableConsole();

// The display's scale factor; 1.0 when it cannot be read.
[[nodiscard]] double dpiScale();

// Sets up the process for its own window, before any thread starts: the
// settings the toolkit takes only from the environment (GL off, the render
// node named). Programs the process starts later get the environment
// without them.
void prepareWindow();

// Shows `url` in the program's own window and returns when the user closed
// it (true), or false when no window could be made.
[[nodiscard]] bool runWindow(std::string const& url, bool devTools);

// A desktop notification (Linux: the freedesktop notification service over
// D-Bus). Not waited for: the error is only that of asking.
[[nodiscard]] Result<void> notify(std::string const& title, std::string const& text);

// Asks the user for a folder with the desktop's own chooser (GTK's, or the
// desktop portal's, on Linux; IFileOpenDialog on Windows), opened in `start`
// when that is a folder. Returns when the user has answered: the folder, or
// nullopt when cancelled. Fails when no chooser can be shown (no display)
// or one is open already.
[[nodiscard]] Result<std::optional<std::string>> chooseFolder(std::string const& title, std::string const& start);

// Opens a folder in the file manager; the error is only that of starting it.
[[nodiscard]] Result<void> openFolder(std::string const& path);

// Shows the file selected in its folder; returns how ("shell").
[[nodiscard]] Result<std::string> revealInExplorer(std::string const& path);

// Opens an address in the default browser, or a file with its associated
// program. openBrowser ignores every error; openFile returns the start error.
void openBrowser(std::string const& url);
[[nodiscard]] Result<void> openFile(std::string const& path);

// Protects a secret for the current user. Errors start with the table's
// encryptFailed / decryptFailed, then ": " and the system's reason.
[[nodiscard]] Result<Bytes> dpapiEncrypt(std::span<std::uint8_t const> data);
[[nodiscard]] Result<Bytes> dpapiDecrypt(std::span<std::uint8_t const> blob);

// The hash and the public-key encryption the video service's protocol asks
// for (OpenSSL here, the system's CNG on Windows).

[[nodiscard]] std::array<std::uint8_t, 16> md5(std::span<std::uint8_t const> data);
// RSA-OAEP with SHA-256 (and MGF1 with SHA-256) of `plain` under the public
// key of big-endian `modulus` and `exponent`.
[[nodiscard]] Result<Bytes> rsaOaepSha256(std::span<std::uint8_t const> modulus, std::span<std::uint8_t const> exponent,
                                          std::span<std::uint8_t const> plain);

// Places and files.

// The per-user configuration base folder (without the program's own level);
// empty when unknown.
[[nodiscard]] std::string userConfigDir();
// The user's downloads folder; empty when unknown.
[[nodiscard]] std::string userDownloadsDir();
// The program's arguments after its own name, as UTF-8 (on Windows taken
// from the system's UTF-16 command line, whatever the code page).
[[nodiscard]] std::vector<std::string> commandLine(int argc, char** argv);
// Full path of the running executable; empty when unknown.
[[nodiscard]] std::string executablePath();
// The value of the environment variable `name`, as UTF-8; nullopt when it
// is not set (an empty value is set).
[[nodiscard]] std::optional<std::string> environmentValue(std::string const& name);

// Creates `path` with every missing level (mode 0755 where modes exist).
[[nodiscard]] Result<void> makeDirs(std::string const& path);

// Replaces `path` with `data` so that readers see the old or the new content,
// never a cut one: written to a temporary file beside it, flushed, renamed.
// With `sync` false nothing waits for the disk; a crash of the program still
// leaves the old or the new content, but a power loss may cut the new one
// until syncFile has put it on the disk.
[[nodiscard]] Result<void> writeFileReplacing(std::string const& path, std::span<std::uint8_t const> data,
                                              unsigned mode, bool sync = true);
// Puts the contents of the existing file `path`, and its name in its folder,
// on the disk before returning.
[[nodiscard]] Result<void> syncFile(std::string const& path);
[[nodiscard]] Result<std::string> readFile(std::string const& path);

// A handle of the system (a descriptor here, a HANDLE on Windows) owned by
// one object and closed when that object ends or is given another. Classes
// holding one are movable, not copyable, and close themselves without
// declaring a special member of their own.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(std::intptr_t value) : value_(value) {}
    UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            value_ = other.release();
        }
        return *this;
    }
    UniqueHandle(UniqueHandle const&) = delete;
    UniqueHandle& operator=(UniqueHandle const&) = delete;
    ~UniqueHandle() { reset(); }

    [[nodiscard]] bool isOpen() const { return value_ != none; }
    [[nodiscard]] std::intptr_t get() const { return value_; }
    // Gives the handle up without closing it.
    [[nodiscard]] std::intptr_t release() {
        std::intptr_t v = value_;
        value_ = none;
        return v;
    }
    // Closes the handle, if any; a close error has no one left to hear it.
    void reset() noexcept;

private:
    static constexpr std::intptr_t none = -1;
    std::intptr_t value_ = none;
};

// An open file that closes itself. Files created for writing never follow
// a symbolic link and never reuse a file that is already there, so nobody
// else can redirect what the program writes.
class File {
public:
    // For reading; a symbolic link in the last element is refused.
    [[nodiscard]] static Result<File> openRead(std::string const& path);
    // A new file, read-write; fails when anything exists under `path`. It
    // counts as in use while it stays open (see removeUnlessInUse).
    [[nodiscard]] static Result<File> createNew(std::string const& path, unsigned mode);
    // For appending (created with `mode` when missing); a link is refused.
    [[nodiscard]] static Result<File> openAppend(std::string const& path, unsigned mode);
    // An existing regular file of this user, read-write, to continue it.
    [[nodiscard]] static Result<File> openOwned(std::string const& path);

    File() = default;

    [[nodiscard]] bool isOpen() const;
    // Reads at most out.size() bytes at `offset`; 0 at the end of the file.
    [[nodiscard]] Result<std::size_t> readAt(std::uint64_t offset, std::span<std::byte> out) const;
    // Writes all of `data` at `offset`.
    [[nodiscard]] Result<void> writeAt(std::uint64_t offset, std::span<std::byte const> data);
    // Writes all of `data` at the current position and moves it on.
    [[nodiscard]] Result<void> append(std::span<std::byte const> data);
    // Appends up to `length` bytes of `in` from `offset` inside the kernel.
    // Returns the bytes copied (0: `in` ended), or nullopt when the kernel
    // cannot copy between these two files (the caller copies by hand).
    [[nodiscard]] Result<std::optional<std::uint64_t>> appendFrom(File const& in, std::uint64_t offset,
                                                                  std::uint64_t length);
    [[nodiscard]] Result<void> truncate(std::uint64_t size);
    [[nodiscard]] Result<std::uint64_t> size() const;
    // Puts the contents on the disk before the caller goes on.
    [[nodiscard]] Result<void> sync();
    [[nodiscard]] Result<void> close();

private:
    explicit File(std::intptr_t handle) : handle_(handle) {}
    UniqueHandle handle_;
};

// Gives `from` the name `to` only when nothing is called `to` yet; an
// existing file is never replaced.
[[nodiscard]] Result<void> renameNoReplace(std::string const& from, std::string const& to);
// Gives `from` the name `to` in one step, replacing what is called `to` (a
// link there is replaced itself, never followed): a reader of `to` finds the
// old file or the new one, never neither.
[[nodiscard]] Result<void> renameReplacing(std::string const& from, std::string const& to);
// A copy of the regular file `from` as the new file `to`, made with
// File::createNew (nothing there is written over, no link followed). A failed
// copy leaves nothing under `to`.
[[nodiscard]] Result<void> copyToNew(std::string const& from, std::string const& to);
// Keeps a damaged file the program could not use under a free name,
// "<path>.damaged", with `stamped` "<path>.damaged-YYYYMMDD-HHMMSS" (then
// "-2", "-3"…): moved there, or with `move` false copied, leaving `path` as
// it is. Returns the name.
[[nodiscard]] Result<std::string> keepAside(std::string const& path, bool move, bool stamped = true);
// Removes a file (or a link itself); a missing one is no error.
[[nodiscard]] Result<void> removeFile(std::string const& path);
// Removes the regular file `path` unless a process has it open from
// File::createNew: what a killed run left half-written goes, what another
// instance is writing stays. True when removed.
[[nodiscard]] Result<bool> removeUnlessInUse(std::string const& path);
// Removes a folder and everything in it, following no link.
void removeTree(std::string const& path);
// Removes a folder only when it is empty (and no link); false otherwise.
bool removeEmptyDir(std::string const& path);

struct FileInfo {
    bool isDir = false;
    bool isRegular = false;
    bool isLink = false;
    std::uint64_t size = 0;
    std::int64_t modTime = 0;  // Unix seconds
};
// What `path` is; nullopt when nothing is there (or it cannot be reached).
// `follow` false describes a symbolic link itself.
[[nodiscard]] std::optional<FileInfo> statPath(std::string const& path, bool follow = true);
// True when a name is confirmed free: nothing, not even a dangling link.
[[nodiscard]] bool nameFree(std::string const& path);

struct DirEntry {
    std::string name;
    FileInfo info;  // of the entry itself; links are not followed
};
// The entries of a folder (without "." and ".."), in no particular order;
// a link in place of the folder is refused.
[[nodiscard]] Result<std::vector<DirEntry>> listDir(std::string const& path);

// A folder opened for walking. Sub-folders are opened relative to it and
// never through a link, so a link swapped in mid-walk is refused, not walked.
class Dir {
public:
    enum class Kind { Folder, Regular, Other, Unknown };  // Unknown: the file system does not say
    struct Entry {
        std::string name;
        Kind kind = Kind::Unknown;
    };

    // A link in the last element is refused.
    [[nodiscard]] static Result<Dir> open(std::string const& path);
    [[nodiscard]] Result<Dir> openChild(std::string const& name) const;
    // The entries without "." and ".."; a read error ends the list.
    [[nodiscard]] std::vector<Entry> entries() const;
    // What the entry `name` is; `follow` false describes a link itself.
    [[nodiscard]] std::optional<FileInfo> statChild(std::string const& name, bool follow) const;

    Dir() = default;

private:
    explicit Dir(std::intptr_t handle) : handle_(handle) {}
    UniqueHandle handle_;
};

// A folder only this user can enter (0700), created when missing; refused
// when it is a link, someone else's, or open to others.
[[nodiscard]] Result<void> makePrivateDir(std::string const& path);
// The per-user cache folder ($XDG_CACHE_HOME, else ~/.cache; on Windows the
// user's temporary folder), on the disk rather than in memory, so that it
// holds streams of several GiB; empty when unknown.
[[nodiscard]] std::string userCacheDir();

[[nodiscard]] std::int64_t processId();
// Holds an exclusive lock on `path` (created when missing) for the life of
// the object; a second holder, in this or another process, fails at once.
class LockFile {
public:
    [[nodiscard]] static Result<LockFile> acquire(std::string const& path);
    LockFile() = default;

private:
    explicit LockFile(std::intptr_t handle) : handle_(handle) {}
    UniqueHandle handle_;
};

// strerror-style text for an errno value.
[[nodiscard]] std::string errnoText(int err);

// Connections of the loopback server, served without blocking by one
// polling thread.

// Whether 127.0.0.1:port can be bound, with the system's reason when not
// ("listen tcp 127.0.0.1:80: bind: Permission denied").
[[nodiscard]] Result<void> probeLoopbackPort(std::int64_t port);

// Why a connection could not be made, from the system's error number for it
// (libcurl's CURLINFO_OS_ERRNO: errno here, a Winsock code on Windows).
enum class ConnectFailure { Refused, Unreachable, TimedOut, Other };
[[nodiscard]] ConnectFailure connectFailureOf(long osError);

// The system's handle of a socket; invalidSocket is none.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle invalidSocket = -1;

// For tools that drive the program from outside (benchmarks): a port of
// 127.0.0.1 that nothing uses at the moment of the call, as the system picks
// it (nothing keeps it free afterwards), and a blocking connection to one.
[[nodiscard]] Result<std::uint16_t> freeLoopbackPort();
[[nodiscard]] Result<SocketHandle> connectLoopback(std::uint16_t port);

// Lets `backlog` connections wait for accept() on a listening socket.
void setListenBacklog(SocketHandle listening, int backlog);

// Makes an accepted connection non-blocking and keeps it out of the programs
// this one starts.
void prepareConnection(SocketHandle s);

enum class IoOutcome {
    Done,        // `bytes` moved (at least one)
    WouldBlock,  // nothing now; wait for the socket to be ready
    Closed,      // the peer ended its side (receive only)
    Failed,      // the connection is broken
};
struct IoResult {
    IoOutcome outcome = IoOutcome::Failed;
    std::size_t bytes = 0;
};
[[nodiscard]] IoResult receiveSome(SocketHandle s, std::span<char> into);
[[nodiscard]] IoResult sendSome(SocketHandle s, std::span<char const> from);
// Ends our side of the connection; the peer still sends until it reads that.
void shutdownSending(SocketHandle s);
void closeSocket(SocketHandle s);

struct PollItem {
    SocketHandle socket = invalidSocket;
    bool wantRead = false;
    bool wantWrite = false;
    // Set by pollSockets; a broken or hung-up socket reads as ready for what
    // was wanted, so that the next call reports what happened.
    bool ready = false;
};
// Waits until one item is ready or `timeout` passes. Items with nothing
// wanted are skipped.
void pollSockets(std::span<PollItem> items, std::chrono::milliseconds timeout);

// Wakes a thread waiting in pollSockets from any other thread: poll
// handle() for reading.
class Waker {
public:
    Waker();
    ~Waker();
    Waker(Waker const&) = delete;
    Waker& operator=(Waker const&) = delete;

    [[nodiscard]] SocketHandle handle() const { return handle_; }
    void wake();
    // Called by the polling thread once handle() was ready.
    void clear();

private:
    SocketHandle handle_ = invalidSocket;
};

}  // namespace vd::platform
