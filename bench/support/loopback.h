// A client of the program's loopback server for the benchmarks, over the
// platform layer's sockets.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vd::bench {

// Sends all of `data`; false when the connection broke first.
inline bool sendAll(platform::SocketHandle s, std::string_view data) {
    while (!data.empty()) {
        platform::IoResult r = platform::sendSome(s, data);
        if (r.outcome == platform::IoOutcome::Failed) return false;
        data.remove_prefix(r.bytes);
    }
    return true;
}

// Reads until the server closes or `timeout` passes; returns what came.
inline std::string readAnswer(platform::SocketHandle s, std::chrono::milliseconds timeout) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    std::string answer;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        platform::PollItem item{s, true, false, false};
        platform::pollSockets({&item, 1}, left);
        if (!item.ready) continue;  // the deadline is checked again
        platform::IoResult r = platform::receiveSome(s, buf);
        if (r.outcome == platform::IoOutcome::WouldBlock) continue;
        if (r.outcome != platform::IoOutcome::Done) break;
        answer.append(buf, r.bytes);
    }
    return answer;
}

// One GET /api/status on a new connection, as the page's polling does: true
// when a complete 200 answer with "ok":true came within `timeout`.
inline bool statusAnswered(int port, std::chrono::milliseconds timeout) {
    auto s = platform::connectLoopback(static_cast<std::uint16_t>(port));
    if (!s) return false;
    std::string const req =
        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    std::string answer;
    if (sendAll(*s, req)) answer = readAnswer(*s, timeout);
    platform::closeSocket(*s);
    return answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find("\"ok\":true") != std::string::npos;
}

}  // namespace vd::bench
