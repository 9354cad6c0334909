// A loopback HTTP server that counts the connections made to it: the
// evidence that an address was never contacted.
#pragma once

#include <atomic>

#include "support/loopback_server.h"

namespace vd::test {

class CountingListener {
public:
    CountingListener()
        : server_([this](httplib::Server& s) {
              s.set_pre_routing_handler([](httplib::Request const&, httplib::Response& res) {
                  res.set_content("ok", "text/plain");
                  return httplib::Server::HandlerResponse::Handled;
              });
              // Called for the listening socket too, and then for every accepted one.
              s.set_socket_options([this](auto) { ++sockets_; });
          }) {}

    [[nodiscard]] int port() const { return server_.port(); }
    [[nodiscard]] int connections() const { return sockets_.load() - 1; }

private:
    std::atomic<int> sockets_{0};
    LoopbackServer server_;
};

}  // namespace vd::test
