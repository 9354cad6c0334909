// An httplib server on 127.0.0.1 (or another loopback address), at a port
// the system picks, serving from a thread of its own for the life of the
// object.
#pragma once

#include <functional>
#include <thread>

#include <httplib.h>

namespace vd::test {

class LoopbackServer {
public:
    // `setUp` installs the handlers before the server listens. The owner's
    // members those handlers use must be declared before this one, so that
    // they are made before the server starts and outlive it.
    explicit LoopbackServer(std::function<void(httplib::Server&)> const& setUp, char const* ip = "127.0.0.1") {
        setUp(server_);
        port_ = server_.bind_to_any_port(ip);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~LoopbackServer() {
        server_.stop();
        thread_.join();
    }
    LoopbackServer(LoopbackServer const&) = delete;
    LoopbackServer& operator=(LoopbackServer const&) = delete;

    [[nodiscard]] int port() const { return port_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace vd::test
