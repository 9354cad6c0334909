/*
 * Wraps the POSIX socket calls behind the net:: helpers that the test servers and relays use, over
 * IPv4 only. Every descriptor is opened close-on-exec, so child processes spawned by the tests
 * never inherit one. Sends pass MSG_NOSIGNAL, so writing to a peer that has left returns an error
 * instead of raising SIGPIPE. listenOn binds to port 0 and reads back the port the system chose,
 * and sendAll repeats partial sends until the whole buffer is written.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/sockets.h"

namespace vd::test::net {

Socket listenOn(std::string const& ip, int backlog, int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd, backlog);
    return fd;
}

// Any failed accept comes back as noSocket, including one that ends because the listening socket
// was shut down; the accept loops tell the two apart by their closing flag.
Socket acceptFrom(Socket listening) {
    int c = ::accept4(static_cast<int>(listening), nullptr, nullptr, SOCK_CLOEXEC);
    return c < 0 ? noSocket : c;
}

Socket connectTo(std::string const& ip, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return noSocket;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return noSocket;
    }
    return fd;
}

long receive(Socket s, char* into, std::size_t size) {
    return static_cast<long>(::recv(static_cast<int>(s), into, size, 0));
}

long sendSome(Socket s, char const* from, std::size_t size) {
    return static_cast<long>(::send(static_cast<int>(s), from, size, MSG_NOSIGNAL));
}

// Stops at the first send that returns 0 or less, so false can mean part of the buffer was already
// written.
bool sendAll(Socket s, char const* p, std::size_t n) {
    while (n > 0) {
        long w = sendSome(s, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// A positive poll result also covers a hang-up or an error, so a following receive of 0 or less is
// how the caller tells a closed peer from data.
bool readable(Socket s, int ms) {
    pollfd p{static_cast<int>(s), POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

void shutdownBoth(Socket s) {
    ::shutdown(static_cast<int>(s), SHUT_RDWR);
}

void closeSocket(Socket s) {
    if (s != noSocket) ::close(static_cast<int>(s));
}

}  // namespace vd::test::net
