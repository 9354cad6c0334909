// A loopback HTTP server that counts the connections made to it: the
// evidence that an address was never contacted.
#pragma once

#include <atomic>
#include <thread>

#include <httplib.h>

namespace vd::test {

class CountingListener {
public:
    CountingListener() {
        server_.set_pre_routing_handler([](httplib::Request const&, httplib::Response& res) {
            res.set_content("ok", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        });
        // Called for the listening socket too, and then for every accepted one.
        server_.set_socket_options([this](auto) { ++sockets_; });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~CountingListener() {
        server_.stop();
        thread_.join();
    }
    CountingListener(CountingListener const&) = delete;
    CountingListener& operator=(CountingListener const&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] int connections() const { return sockets_.load() - 1; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<int> sockets_{0};
};

}  // namespace vd::test
