// The loopback server's sockets on Winsock.
#include <cstdint>
#include <vector>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/platform.h"
#include "platform/windows/win.h"

namespace vd::platform {
namespace {

// Winsock is started once for the process and never stopped: sockets may be
// in use until the very end.
bool winsockReady() {
    // A function-local static runs the start-up once, even with threads; a failed start is cached
    // and never retried.
    static bool const ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

SOCKET sockOf(SocketHandle s) {
    return static_cast<SOCKET>(s);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

std::string socketError(int code) {
    return win::errorText(static_cast<DWORD>(code));
}

// Maps a recv or send result: positive is a byte count, 0 means the peer closed, WSAEWOULDBLOCK
// and WSAEINTR mean try later, and every other error is a failure.
IoResult outcomeOf(int n) {
    if (n > 0) return {IoOutcome::Done, static_cast<std::size_t>(n)};
    if (n == 0) return {IoOutcome::Closed, 0};
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK || err == WSAEINTR) return {IoOutcome::WouldBlock, 0};
    return {IoOutcome::Failed, 0};
}

SOCKET newSocket(int type) {
    // Callers read WSAGetLastError when this returns INVALID_SOCKET.
    if (!winsockReady()) return INVALID_SOCKET;
    // Not inherited: the programs this one starts must not hold its sockets.
    return WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// recv and send take an int length, so one call moves at most 1 GiB.
constexpr int chunkMax = 1 << 30;

}  // namespace

void setListenBacklog(SocketHandle listening, int backlog) {
    ::listen(sockOf(listening), backlog);
}

// Sets non-blocking mode and clears inheritance on a handle that newSocket did not create.
void prepareConnection(SocketHandle s) {
    u_long on = 1;
    ::ioctlsocket(sockOf(s), FIONBIO, &on);
    SetHandleInformation(reinterpret_cast<HANDLE>(sockOf(s)), HANDLE_FLAG_INHERIT, 0);
}

IoResult receiveSome(SocketHandle s, std::span<char> into) {
    // An empty buffer would make recv return 0, which would read as a closed peer.
    if (into.empty()) return {IoOutcome::WouldBlock, 0};
    return outcomeOf(::recv(sockOf(s), into.data(), static_cast<int>(std::min<std::size_t>(into.size(), chunkMax)), 0));
}

IoResult sendSome(SocketHandle s, std::span<char const> from) {
    if (from.empty()) return {IoOutcome::Done, 0};
    IoResult r =
        outcomeOf(::send(sockOf(s), from.data(), static_cast<int>(std::min<std::size_t>(from.size(), chunkMax)), 0));
    // A zero from send becomes Failed, so Closed is only ever reported by receiveSome.
    return r.outcome == IoOutcome::Closed ? IoResult{IoOutcome::Failed, 0} : r;
}

void shutdownSending(SocketHandle s) {
    ::shutdown(sockOf(s), SD_SEND);
}

void closeSocket(SocketHandle s) {
    if (s != invalidSocket) ::closesocket(sockOf(s));
}

// ready is reset for every item; items that want nothing are left out, and `which` maps each poll
// entry back to its item.
void pollSockets(std::span<PollItem> items, std::chrono::milliseconds timeout) {
    std::vector<WSAPOLLFD> fds;
    std::vector<std::size_t> which;
    fds.reserve(items.size());
    which.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        PollItem& it = items[i];
        it.ready = false;
        if (!it.wantRead && !it.wantWrite) continue;
        short events = static_cast<short>((it.wantRead ? POLLRDNORM : 0) | (it.wantWrite ? POLLWRNORM : 0));
        fds.push_back({sockOf(it.socket), events, 0});
        which.push_back(i);
    }
    // The timeout is clamped to between 0 and 60000 ms; with nothing to poll, the call only sleeps
    // for that time.
    auto ms = timeout.count() < 0 ? 0 : timeout.count();
    if (ms > 60000) ms = 60000;
    if (fds.empty()) {
        Sleep(static_cast<DWORD>(ms));
        return;
    }
    // On timeout or error every item stays not ready; any nonzero revents, errors and hang-ups
    // included, marks an item ready, so its next read or write shows what happened.
    if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(ms)) <= 0) return;
    for (std::size_t k = 0; k < fds.size(); ++k)
        if (fds[k].revents != 0) items[which[k]].ready = true;
}

// No event descriptor here: a UDP socket connected to itself, so that a
// datagram sent from any thread makes it readable.
Waker::Waker() {
    SOCKET s = newSocket(SOCK_DGRAM);
    if (s == INVALID_SOCKET) return;
    sockaddr_in addr = loopback(0);
    int len = sizeof addr;
    u_long on = 1;
    // Binding to port 0 and reading the port back lets the socket connect to itself; non-blocking
    // mode lets clear stop once the queue is empty. On any failure the socket is closed and
    // handle_ is left unset.
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::ioctlsocket(s, FIONBIO, &on) != 0) {
        ::closesocket(s);
        return;
    }
    handle_ = static_cast<SocketHandle>(s);
}

Waker::~Waker() {
    closeSocket(handle_);
}

void Waker::wake() {
    // One pending datagram makes the socket readable; the result of send is ignored.
    char one = 1;
    ::send(sockOf(handle_), &one, 1, 0);
}

void Waker::clear() {
    // Drains every queued datagram until recv stops returning data, so the next poll waits again.
    char buf[64];
    while (::recv(sockOf(handle_), buf, sizeof buf, 0) > 0) {
    }
}

Result<void> probeLoopbackPort(std::int64_t port) {
    if (port > 65535) return fail("listen tcp: address " + std::to_string(port) + ": invalid port");
    SOCKET s = newSocket(SOCK_STREAM);
    if (s == INVALID_SOCKET) return fail("listen tcp: socket: " + socketError(WSAGetLastError()));
    // Exclusive, as the server binds: another program's listener on the port
    // must make this fail rather than be shared.
    BOOL yes = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char const*>(&yes), sizeof yes);
    sockaddr_in addr = loopback(static_cast<std::uint16_t>(port));
    int rc = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The error is read before closesocket, which could overwrite it.
    int err = WSAGetLastError();
    ::closesocket(s);
    if (rc != 0) return fail("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: " + socketError(err));
    return {};
}

// The system picks a free port; the socket is closed once the number is read back.
Result<std::uint16_t> freeLoopbackPort() {
    SOCKET s = newSocket(SOCK_STREAM);
    if (s == INVALID_SOCKET) return fail("socket: " + socketError(WSAGetLastError()));
    sockaddr_in addr = loopback(0);
    int len = sizeof addr;
    bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    int err = WSAGetLastError();
    ::closesocket(s);
    if (!bound) return fail("bind 127.0.0.1:0: " + socketError(err));
    return ntohs(addr.sin_port);
}

Result<SocketHandle> connectLoopback(std::uint16_t port) {
    // This connect blocks, since the socket is not yet non-blocking.
    SOCKET s = newSocket(SOCK_STREAM);
    if (s == INVALID_SOCKET) return fail("socket: " + socketError(WSAGetLastError()));
    sockaddr_in addr = loopback(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = WSAGetLastError();
        ::closesocket(s);
        return fail("connect 127.0.0.1:" + std::to_string(port) + ": " + socketError(err));
    }
    return static_cast<SocketHandle>(s);
}

// Only refused, unreachable and timed-out connects get their own category; every other code is
// Other.
ConnectFailure connectFailureOf(long osError) {
    switch (osError) {
        case WSAECONNREFUSED:
            return ConnectFailure::Refused;
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
            return ConnectFailure::Unreachable;
        case WSAETIMEDOUT:
            return ConnectFailure::TimedOut;
        default:
            return ConnectFailure::Other;
    }
}

}  // namespace vd::platform
