// Plain TCP sockets for test servers and clients that must control every
// byte (media hosts that misbehave, raw requests). The system side lives in
// support/posix and support/windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vd::test::net {

using Socket = std::intptr_t;
inline constexpr Socket noSocket = -1;

// A socket listening on `ip` at a port the system picks (set in `port`).
[[nodiscard]] Socket listenOn(std::string const& ip, int backlog, int& port);
// The next connection; noSocket once the listening socket is closed.
[[nodiscard]] Socket acceptFrom(Socket listening);
// A connection to `ip`:`port`; noSocket when none could be made.
[[nodiscard]] Socket connectTo(std::string const& ip, int port);
// Bytes read (0: the peer closed its side; below 0: an error).
[[nodiscard]] long receive(Socket s, char* into, std::size_t size);
// Bytes sent, or below 0 on an error; a closed peer never raises a signal.
[[nodiscard]] long sendSome(Socket s, char const* from, std::size_t size);
[[nodiscard]] bool sendAll(Socket s, char const* from, std::size_t size);
// True when `s` has something to read (or was hung up) within `ms`.
[[nodiscard]] bool readable(Socket s, int ms);
void shutdownBoth(Socket s);
void closeSocket(Socket s);

}  // namespace vd::test::net
