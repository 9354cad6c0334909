/*
 * Linux socket layer behind the loopback server and its helper tools, with SocketHandle holding a
 * plain descriptor. prepareConnection makes accepted connections non-blocking, so receiveSome and
 * sendSome answer WouldBlock instead of waiting, and pollSockets says when to try again. A Waker's
 * eventfd can sit among the polled items, so wake() from another thread ends the wait; the polling
 * thread then calls clear(). probeLoopbackPort, freeLoopbackPort and connectLoopback each open
 * their own short-lived socket.
 */
#include <cerrno>
#include <cstdint>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/platform.h"

namespace vd::platform {

namespace {

int fdOf(SocketHandle s) {
    return static_cast<int>(s);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// errno is read only when n < 0, so this must run straight after the call. EINTR joins EAGAIN as
// WouldBlock, so an interrupted call is retried after the next poll. A recv returning 0 is the
// peer's orderly shutdown.
IoResult outcomeOf(ssize_t n) {
    if (n > 0) return {IoOutcome::Done, static_cast<std::size_t>(n)};
    if (n == 0) return {IoOutcome::Closed, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {IoOutcome::WouldBlock, 0};
    return {IoOutcome::Failed, 0};
}

}  // namespace

void setListenBacklog(SocketHandle listening, int backlog) {
    // Listening again on a listening socket only changes its backlog.
    ::listen(fdOf(listening), backlog);
}

void prepareConnection(SocketHandle s) {
    int fd = fdOf(s);
    // Each flag word is read and ORed, so flags already set are kept; a failed read skips the
    // write. O_NONBLOCK is a status flag (F_SETFL), while FD_CLOEXEC is a descriptor flag
    // (F_SETFD).
    if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    if (int fl = ::fcntl(fd, F_GETFD); fl >= 0) ::fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
}

IoResult receiveSome(SocketHandle s, std::span<char> into) {
    // A recv of zero bytes returns 0, which outcomeOf would report as Closed, so an empty buffer
    // is answered WouldBlock instead.
    if (into.empty()) return {IoOutcome::WouldBlock, 0};
    return outcomeOf(::recv(fdOf(s), into.data(), into.size(), 0));
}

IoResult sendSome(SocketHandle s, std::span<char const> from) {
    if (from.empty()) return {IoOutcome::Done, 0};
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, hence Failed, instead of raising
    // SIGPIPE.
    IoResult r = outcomeOf(::send(fdOf(s), from.data(), from.size(), MSG_NOSIGNAL));
    // send() never answers 0 for a non-empty buffer; a closed peer is EPIPE.
    return r.outcome == IoOutcome::Closed ? IoResult{IoOutcome::Failed, 0} : r;
}

void shutdownSending(SocketHandle s) {
    ::shutdown(fdOf(s), SHUT_WR);
}

void closeSocket(SocketHandle s) {
    if (s != invalidSocket) ::close(fdOf(s));
}

// which[k] is the index into items of fds[k], since items wanting nothing are left out of fds.
// Every ready flag is cleared first, so skipped items and a timeout read false.
void pollSockets(std::span<PollItem> items, std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    fds.reserve(items.size());
    which.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        PollItem& it = items[i];
        it.ready = false;
        if (!it.wantRead && !it.wantWrite) continue;
        short events = static_cast<short>((it.wantRead ? POLLIN : 0) | (it.wantWrite ? POLLOUT : 0));
        fds.push_back({fdOf(it.socket), events, 0});
        which.push_back(i);
    }
    // A negative timeout polls without waiting rather than forever, and waits are capped at 60 s,
    // e.g. 5 minutes becomes 60000 ms, which also keeps the int cast in range.
    auto ms = timeout.count() < 0 ? 0 : timeout.count();
    if (ms > 60000) ms = 60000;
    if (::poll(fds.data(), fds.size(), static_cast<int>(ms)) <= 0) return;
    for (std::size_t k = 0; k < fds.size(); ++k)
        if (fds[k].revents != 0) items[which[k]].ready = true;
}

Waker::Waker() : handle_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker() {
    closeSocket(handle_);
}

// Adds 1 to the eventfd counter, which keeps the handle readable until clear(); several wakes
// before that add up.
void Waker::wake() {
    std::uint64_t one = 1;
    (void)!::write(fdOf(handle_), &one, sizeof one);
}

// One 8-byte read returns the counter and resets it to 0; being non-blocking, it fails with EAGAIN
// rather than waiting when nothing is pending.
void Waker::clear() {
    std::uint64_t n = 0;
    (void)!::read(fdOf(handle_), &n, sizeof n);
}

// The bind error in the words the system uses, so that the start-up can tell
// the user why the port could not be opened.
Result<void> probeLoopbackPort(std::int64_t port) {
    // Refused before the cast below, which would wrap it, e.g. 65536 to port 0, where the system
    // picks any free port.
    if (port > 65535) return fail("listen tcp: address " + std::to_string(port) + ": invalid port");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("listen tcp: socket: " + errnoText(errno));
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr = loopback(static_cast<std::uint16_t>(port));
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: " + errnoText(err));
    return {};
}

ConnectFailure connectFailureOf(long osError) {
    switch (osError) {
        case ECONNREFUSED:
            return ConnectFailure::Refused;
        case ENETUNREACH:
        case EHOSTUNREACH:
            return ConnectFailure::Unreachable;
        case ETIMEDOUT:
            return ConnectFailure::TimedOut;
        default:
            return ConnectFailure::Other;
    }
}

Result<std::uint16_t> freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket: " + errnoText(errno));
    sockaddr_in addr = loopback(0);  // 0: the system picks the port
    socklen_t len = sizeof addr;
    // getsockname reads back the port the system chose; && stops at the first failure, so err
    // belongs to that call.
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    int err = errno;
    ::close(fd);
    if (!bound) return fail("bind 127.0.0.1:0: " + errnoText(err));
    return ntohs(addr.sin_port);
}

Result<SocketHandle> connectLoopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket: " + errnoText(errno));
    sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        ::close(fd);
        return fail("connect 127.0.0.1:" + std::to_string(port) + ": " + errnoText(err));
    }
    return SocketHandle{fd};
}

}  // namespace vd::platform
