// A media host for download tests: serves byte strings over HTTP/1.1 with
// Range support, and misbehaves on request. Several hosts bound to 127.0.0.1,
// 127.0.0.2, … act as distinct hosts. Written on raw sockets so that every
// byte, header and stall is under the test's control.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/sockets.h"

namespace vd::test {

// One request as serve parsed it from its head: the target of the request line and each header,
// where a repeated name keeps only its last value.
struct MediaRequest {
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case names
};

class MediaHost {
public:
    // behave sets one mode for the whole host; serve reads it when a request's head is complete,
    // so a change applies only to requests read after it.
    enum class Mode {
        Normal,       // 200, or 206 for "bytes=N-"
        Status,       // answer `status` with a short body
        IgnoreRange,  // always 200 with the whole file
        CloseEarly,   // declare the full length, close after `limit` bytes of body
        Throttle,     // send at `rate` bytes per second
        Stall,        // send `limit` bytes of body, then nothing until closed
        Always206,    // answer 206 even without a Range
        WrongRange,   // answer a Range with 206 and the file from its first byte
        Redirect,     // answer `status` (a 3xx) pointing at `location`
    };
    // Which fields count depends on the mode: status for Status and Redirect, limit for CloseEarly
    // and Stall, rate for Throttle (only when above 0), and location for Redirect.
    struct Behaviour {
        Mode mode = Mode::Normal;
        int status = 200;
        std::int64_t limit = 0;
        std::int64_t rate = 0;
        std::string location;
    };

    // listenOn binds to a port the system picks and writes it to port_ before the accept thread
    // starts, so url() works at once.
    explicit MediaHost(std::string ip = "127.0.0.1") : ip_(std::move(ip)) {
        fd_ = net::listenOn(ip_, 16, port_);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // closing_ is set before the listening socket is shut down, so the failing accept ends the
    // loop instead of retrying. Connection threads are swapped out under the lock and joined
    // outside it, because each serve takes mu_ as well. A Stall connection sees closing_ within
    // its 50 ms poll.
    ~MediaHost() {
        closing_ = true;
        net::shutdownBoth(fd_);
        net::closeSocket(fd_);
        acceptor_.join();
        std::vector<std::thread> conns;
        {
            std::lock_guard lock(mu_);
            conns.swap(conns_);
        }
        for (auto& t : conns) t.join();
    }
    MediaHost(MediaHost const&) = delete;
    MediaHost& operator=(MediaHost const&) = delete;

    // Replaces any earlier bytes at `path`; a request for a path never put is answered 404.
    void put(std::string const& path, std::string data) {
        std::lock_guard lock(mu_);
        files_[path] = std::move(data);
    }
    void behave(Behaviour b) {
        std::lock_guard lock(mu_);
        behaviour_ = b;
    }
    [[nodiscard]] std::string url(std::string const& path) const {
        return "http://" + ip_ + ":" + std::to_string(port_) + path;
    }
    // A copy of every request whose head was complete, in the order they were logged, 404s
    // included.
    [[nodiscard]] std::vector<MediaRequest> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    // Each accepted socket gets a thread of its own that answers one request and then closes it;
    // every answer says Connection: close.
    void acceptLoop() {
        while (!closing_) {
            net::Socket c = net::acceptFrom(fd_);
            if (c == net::noSocket) {
                if (closing_) return;
                continue;
            }
            std::lock_guard lock(mu_);
            conns_.emplace_back([this, c] {
                serve(c);
                net::closeSocket(c);
            });
        }
    }

    static bool sendAll(net::Socket c, char const* p, size_t n) { return net::sendAll(c, p, n); }

    void serve(net::Socket c) {
        std::string head;
        char buf[4096];
        // A peer that closes or fails before the blank line gets no answer and leaves no entry in
        // requests(). Bytes after the head are never read.
        while (head.find("\r\n\r\n") == std::string::npos) {
            long n = net::receive(c, buf, sizeof buf);
            if (n <= 0) return;
            head.append(buf, static_cast<size_t>(n));
        }
        MediaRequest req;
        size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        size_t sp1 = first.find(' ');
        size_t sp2 = first.find(' ', sp1 + 1);
        // For "GET /a.mp4 HTTP/1.1", sp1 is 3 and sp2 is 10, so the path is the 6 characters
        // "/a.mp4".
        req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        for (size_t pos = lineEnd + 2; pos < head.size();) {
            size_t end = head.find("\r\n", pos);
            if (end == pos || end == std::string::npos) break;
            std::string line = head.substr(pos, end - pos);
            size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string value = line.substr(colon + 1);
            // Only leading spaces are trimmed; anything after the value stays in it.
            value.erase(0, value.find_first_not_of(' '));
            req.headers[name] = value;
            pos = end + 2;
        }
        std::string data;
        Behaviour b;
        bool found = false;
        {
            // The request is logged, and the behaviour and file are copied, under one lock, so a
            // concurrent behave or put cannot fall between them.
            std::lock_guard lock(mu_);
            requests_.push_back(req);
            b = behaviour_;
            if (auto it = files_.find(req.path); it != files_.end()) {
                data = it->second;
                found = true;
            }
        }
        // An unknown path overrides every mode with a 404 Status answer.
        if (!found) b = {Mode::Status, 404};
        if (b.mode == Mode::Status) {
            std::string body = "status " + std::to_string(b.status);
            std::string r = "HTTP/1.1 " + std::to_string(b.status) +
                            " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                            body;
            sendAll(c, r.data(), r.size());
            return;
        }
        if (b.mode == Mode::Redirect) {
            std::string r = "HTTP/1.1 " + std::to_string(b.status) + " Moved\r\nLocation: " + b.location +
                            "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved";
            sendAll(c, r.data(), r.size());
            return;
        }
        std::int64_t from = 0;
        if (auto it = req.headers.find("range"); it != req.headers.end() && b.mode != Mode::IgnoreRange)
            from = std::stoll(it->second.substr(6));
        // "bytes=0-" gives from 0 and so a 200 with the whole file, unless the mode is Always206.
        bool partial = from > 0 || b.mode == Mode::Always206;
        // Reset after `partial` is decided, so WrongRange still answers 206, with a Content-Range
        // and body that start at byte 0.
        if (b.mode == Mode::WrongRange) from = 0;
        auto total = static_cast<std::int64_t>(data.size());
        std::string r = std::string("HTTP/1.1 ") + (partial ? "206 Partial Content" : "200 OK") +
                        "\r\nContent-Length: " + std::to_string(total - from) + "\r\n";
        if (partial)
            r += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(total - 1) + "/" +
                 std::to_string(total) + "\r\n";
        r += "Connection: close\r\n\r\n";
        if (!sendAll(c, r.data(), r.size())) return;
        std::int64_t end = total;
        // limit counts from the start of the range: from 400 and limit 100 stop after byte 499,
        // while Content-Length still promised 600.
        if (b.mode == Mode::CloseEarly || b.mode == Mode::Stall) end = std::min(total, from + b.limit);
        constexpr std::int64_t chunk = 16384;
        auto start = std::chrono::steady_clock::now();
        // closing_ is checked before each chunk, so destroying the host cuts a long send short.
        for (std::int64_t pos = from; pos < end && !closing_;) {
            std::int64_t n = std::min(chunk, end - pos);
            if (b.mode == Mode::Throttle && b.rate > 0) {
                // Each chunk waits until its first byte is due at `rate`, counted from when the
                // head was sent: at rate 20000, offset 40000 is due after 2 s. Chunks shrink to
                // rate/20 bytes (at least 1), so about one is sent every 50 ms.
                auto due = start + std::chrono::microseconds((pos - from) * 1000000 / b.rate);
                std::this_thread::sleep_until(due);
                n = std::min<std::int64_t>(n, std::max<std::int64_t>(1, b.rate / 20));
            }
            // A failed send (client gone) ends the answer.
            if (!sendAll(c, data.data() + pos, static_cast<size_t>(n))) return;
            pos += n;
        }
        if (b.mode == Mode::Stall) {
            // Hold the connection open until the client leaves or the host closes.
            while (!closing_) {
                // Polls in 50 ms steps so that closing_ is seen soon; returns once the client
                // closes or a receive fails.
                if (net::readable(c, 50) && net::receive(c, buf, sizeof buf) <= 0) return;
            }
        }
    }

    std::string ip_;
    net::Socket fd_ = net::noSocket;
    int port_ = 0;
    // Atomic because the destructor sets it while the accept and connection threads read it.
    std::atomic<bool> closing_{false};
    std::thread acceptor_;
    // Guards conns_, files_, behaviour_ and requests_; mutable so requests() const can lock it.
    mutable std::mutex mu_;
    // Grows by one thread per connection and is emptied only by the destructor, which joins them
    // all.
    std::vector<std::thread> conns_;
    std::map<std::string, std::string> files_;
    Behaviour behaviour_;
    std::vector<MediaRequest> requests_;
};

}  // namespace vd::test
