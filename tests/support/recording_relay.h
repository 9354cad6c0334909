// A TCP relay for the proxy tests: listens on 127.0.0.1, hands every
// connection on to a target port (the proxy under test) and keeps every byte
// that passes, both ways, per connection. Put between the program and a
// proxy, it holds exactly what the proxy was given and what it answered:
// what anyone on that path could have read.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/sockets.h"

namespace vd::test {

class RecordingRelay {
public:
    struct Connection {
        std::string sent;      // from the program, in order
        std::string received;  // from the target, in order
        bool reachedTarget = false;
    };

    // `targetPort` 0: connections are taken, counted and closed, for a
    // relay that must see none.
    explicit RecordingRelay(int targetPort) : target_(targetPort) {
        listening_ = net::listenOn("127.0.0.1", 64, port_);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~RecordingRelay() {
        closing_ = true;
        net::shutdownBoth(listening_);
        net::closeSocket(listening_);
        acceptor_.join();
        std::vector<std::thread> pumps;
        {
            std::lock_guard lock(mu_);
            for (net::Socket s : open_) net::shutdownBoth(s);
            pumps.swap(pumps_);
        }
        for (auto& t : pumps) t.join();
        for (net::Socket s : open_) net::closeSocket(s);
    }
    RecordingRelay(RecordingRelay const&) = delete;
    RecordingRelay& operator=(RecordingRelay const&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::vector<Connection> connections() const {
        std::lock_guard lock(mu_);
        return connections_;
    }
    // Every byte of every connection, both ways, one after the other.
    [[nodiscard]] std::string everything() const {
        std::string all;
        for (auto const& c : connections()) all += c.sent + c.received;
        return all;
    }

private:
    void acceptLoop() {
        while (!closing_) {
            net::Socket client = net::acceptFrom(listening_);
            if (client == net::noSocket) {
                if (closing_) return;
                continue;
            }
            net::Socket upstream = target_ > 0 ? net::connectTo("127.0.0.1", target_) : net::noSocket;
            std::lock_guard lock(mu_);
            std::size_t const index = connections_.size();
            connections_.push_back({{}, {}, upstream != net::noSocket});
            open_.push_back(client);
            if (upstream == net::noSocket) {
                net::shutdownBoth(client);
                continue;
            }
            open_.push_back(upstream);
            pumps_.emplace_back([this, client, upstream, index] { pump(client, upstream, index, true); });
            pumps_.emplace_back([this, client, upstream, index] { pump(upstream, client, index, false); });
        }
    }

    // Copies `from` to `to` until either side ends, keeping the bytes; the
    // end of one direction is passed on as the end of the other's writing.
    void pump(net::Socket from, net::Socket to, std::size_t index, bool fromProgram) {
        char buf[16384];
        for (;;) {
            long const n = net::receive(from, buf, sizeof buf);
            if (n <= 0) break;
            {
                std::lock_guard lock(mu_);
                auto& c = connections_[index];
                (fromProgram ? c.sent : c.received).append(buf, static_cast<std::size_t>(n));
            }
            if (!net::sendAll(to, buf, static_cast<std::size_t>(n))) break;
        }
        net::shutdownBoth(to);
        net::shutdownBoth(from);
    }

    int target_ = 0;
    int port_ = 0;
    net::Socket listening_ = net::noSocket;
    std::atomic<bool> closing_{false};
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::vector<Connection> connections_;
    std::vector<net::Socket> open_;  // closed at the end, once no pump uses them
    std::vector<std::thread> pumps_;
};

}  // namespace vd::test
