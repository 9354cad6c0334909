/*
 * Winsock version of the test socket helpers. A `Socket` holds a Winsock `SOCKET` widened to
 * `intptr_t`, and `noSocket` marks a failure. Winsock is started once, on the first `listenOn` or
 * `connectTo`; the other functions take a socket one of those made, so they rely on that start.
 * Each socket is created without handle inheritance, so child processes the tests start do not
 * keep it open.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "support/sockets.h"

namespace vd::test::net {
namespace {

// Gets back the `SOCKET` that a `Socket` was widened from.
SOCKET sock(Socket s) {
    return static_cast<SOCKET>(s);
}

bool started() {
    // A function-local static is set up once, even with several threads calling, so `WSAStartup`
    // runs a single time and its result is reused.
    static bool const ok = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    return ok;
}

}  // namespace

Socket listenOn(std::string const& ip, int backlog, int& port) {
    if (!started()) return noSocket;
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    // Zeroing the address leaves the port at 0, which lets the system choose one; `getsockname`
    // then reads that choice back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(s, backlog);
    return static_cast<Socket>(s);
}

Socket acceptFrom(Socket listening) {
    SOCKET c = ::accept(sock(listening), nullptr, nullptr);
    return c == INVALID_SOCKET ? noSocket : static_cast<Socket>(c);
}

Socket connectTo(std::string const& ip, int port) {
    if (!started()) return noSocket;
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return noSocket;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    // `inet_pton` returns 1 only for a valid dotted address. On either failure the socket is
    // closed before `noSocket` is returned.
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::closesocket(s);
        return noSocket;
    }
    return static_cast<Socket>(s);
}

long receive(Socket s, char* into, std::size_t size) {
    return ::recv(sock(s), into, static_cast<int>(size), 0);
}

long sendSome(Socket s, char const* from, std::size_t size) {
    return ::send(sock(s), from, static_cast<int>(size), 0);
}

bool sendAll(Socket s, char const* p, std::size_t n) {
    // `send` may take fewer bytes than offered: for 10 bytes it may send 6 and then 4 on the next
    // pass. A result of 0 or below ends the loop with false.
    while (n > 0) {
        long w = sendSome(s, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool readable(Socket s, int ms) {
    WSAPOLLFD p{sock(s), POLLRDNORM, 0};
    // `WSAPoll` gives 0 on timeout and a negative value on error, and both count as not readable.
    return WSAPoll(&p, 1, ms) > 0;
}

void shutdownBoth(Socket s) {
    ::shutdown(sock(s), SD_BOTH);
}

void closeSocket(Socket s) {
    if (s != noSocket) ::closesocket(sock(s));
}

}  // namespace vd::test::net
