// Every operating-system service the program uses beyond portable C++ goes
// through this header. Each operation has one implementation per system
// (src/platform/linux, src/platform/windows), chosen by CMake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace vd::platform {

using Bytes = std::vector<std::uint8_t>;

// Desktop interaction.

// A modal error box. Returns when dismissed. Shows nothing when either text
// contains a NUL; without a display the box is written to stderr instead.
void messageBox(std::string const& title, std::string const& text);

// Makes stdout/stderr reach a console the user can see (the terminal the
// program was started from, or its controlling terminal).
[[nodiscard]] bool enableConsole();

// The display's scale factor; 1.0 when it cannot be read.
[[nodiscard]] double dpiScale();

// Shows `url` in the program's own window and returns when the user closed
// it (true), or false when no window could be made.
[[nodiscard]] bool runWindow(std::string const& url, bool devTools);

// Opens a folder in the file manager; the error is only that of starting it.
[[nodiscard]] Result<void> openFolder(std::string const& path);

// Shows the file selected in its folder; returns how ("shell").
[[nodiscard]] Result<std::string> revealInExplorer(std::string const& path);

// Opens an address in the default browser, or a file with its associated
// program. openBrowser ignores every error; openFile returns the start error.
void openBrowser(std::string const& url);
[[nodiscard]] Result<void> openFile(std::string const& path);

// Protects a secret for the current user. Errors read
// "DPAPI 加密失败: …" / "DPAPI 解密失败（可能是换了电脑或换了 Windows 账户）: …".
[[nodiscard]] Result<Bytes> dpapiEncrypt(std::span<std::uint8_t const> data);
[[nodiscard]] Result<Bytes> dpapiDecrypt(std::span<std::uint8_t const> blob);

// Places and files.

// The per-user configuration base folder (without the program's own level);
// empty when unknown.
[[nodiscard]] std::string userConfigDir();
// The user's downloads folder; empty when unknown.
[[nodiscard]] std::string userDownloadsDir();
// Full path of the running executable; empty when unknown.
[[nodiscard]] std::string executablePath();

// Creates `path` with every missing level (mode 0755 where modes exist).
[[nodiscard]] Result<void> makeDirs(std::string const& path);

// Replaces `path` with `data` so that readers see the old or the new content,
// never a cut one: written to a temporary file beside it, flushed, renamed.
[[nodiscard]] Result<void> writeFileReplacing(std::string const& path, std::span<std::uint8_t const> data,
                                              unsigned mode);
[[nodiscard]] Result<std::string> readFile(std::string const& path);

// strerror-style text for an errno value.
[[nodiscard]] std::string errnoText(int err);

// Connections of the loopback server, served without blocking by one
// polling thread.

// The system's handle of a socket; invalidSocket is none.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle invalidSocket = -1;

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
