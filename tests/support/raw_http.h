// A loopback client that sends exactly the bytes it is given and reads
// exactly what comes back, for tests of requests no HTTP client would send:
// trickled, malformed, oversized or never finished. It uses the socket
// helpers cpp-httplib exports rather than the system's socket calls.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <httplib.h>

#include "support/sockets.h"

namespace vd::test {

class RawConnection {
public:
    // Connects to 127.0.0.1:port; a read waits at most `readTimeout` for
    // each piece of the answer.
    explicit RawConnection(int port, std::chrono::seconds readTimeout = std::chrono::seconds(10)) {
        httplib::Error error = httplib::Error::Success;
        auto t = static_cast<time_t>(readTimeout.count());
        sock_ = httplib::detail::create_client_socket("127.0.0.1", "", port, AF_INET, false, nullptr, 5, 0, t, 0, t, 0,
                                                      "", error);
    }
    ~RawConnection() { close(); }
    RawConnection(RawConnection const&) = delete;
    RawConnection& operator=(RawConnection const&) = delete;

    [[nodiscard]] bool connected() const { return sock_ != INVALID_SOCKET; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            long n = net::sendSome(static_cast<net::Socket>(sock_), bytes.data(), bytes.size());
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    enum class End { Closed, TimedOut };

    // Everything until the server closes the connection or nothing comes
    // for the read time-out; `end` tells which.
    std::string readToEnd(End* end = nullptr) {
        std::string all;
        char buf[16384];
        for (;;) {
            ssize_t n = httplib::detail::read_socket(sock_, buf, sizeof buf, 0);
            if (n <= 0) {
                if (end) *end = n == 0 ? End::Closed : End::TimedOut;
                return all;
            }
            all.append(buf, static_cast<size_t>(n));
        }
    }

    // One whole answer (head and a body of its Content-Length), or what came
    // before the connection closed or went quiet. An interim "100 Continue"
    // answer is returned on its own.
    std::string readAnswer() {
        for (;;) {
            size_t headEnd = pending_.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                size_t length = 0;
                std::string head = pending_.substr(0, headEnd);
                for (std::string_view key : {"\r\nContent-Length: ", "\r\ncontent-length: "})
                    if (auto at = head.find(key); at != std::string::npos)
                        length = std::stoul(head.substr(at + key.size()));
                if (pending_.size() >= headEnd + 4 + length) {
                    std::string answer = pending_.substr(0, headEnd + 4 + length);
                    pending_.erase(0, answer.size());
                    return answer;
                }
            }
            char buf[16384];
            ssize_t n = httplib::detail::read_socket(sock_, buf, sizeof buf, 0);
            if (n <= 0) return std::exchange(pending_, {});
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    void close() {
        if (sock_ != INVALID_SOCKET) httplib::detail::close_socket(sock_);
        sock_ = INVALID_SOCKET;
    }

private:
    socket_t sock_ = INVALID_SOCKET;
    std::string pending_;  // received past the last answer returned
};

// The status code of an answer's first line; 0 when there is none.
inline int statusOf(std::string_view answer) {
    if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
    return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

// The body of a whole answer.
inline std::string bodyOf(std::string_view answer) {
    auto at = answer.find("\r\n\r\n");
    return at == std::string_view::npos ? std::string() : std::string(answer.substr(at + 4));
}

}  // namespace vd::test
