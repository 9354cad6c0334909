// The connections of the loopback server, all on one polling thread: it
// reads each request until it has arrived whole, refuses those that break the
// limits, hands the rest on, and sends the answers back. A connection costs a
// worker only while its request runs, so idle and slow clients cannot starve
// the page; every waiting state has its own deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/server.h"
#include "platform/platform.h"

namespace vd::api {

// Threads for whole requests, started when all are busy, up to a limit.
class Workers {
public:
    explicit Workers(size_t max);
    ~Workers();
    Workers(Workers const&) = delete;
    Workers& operator=(Workers const&) = delete;

    void post(std::function<void()> job);
    // Waits for the jobs that are running; queued ones are dropped.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class Connections {
public:
    // Receives a whole request of connection `id`; answered() must follow.
    using Dispatch = std::function<void(std::uint64_t id, std::string request, bool closing)>;

    Connections(ServerLimits const& limits, Dispatch dispatch);
    ~Connections();
    Connections(Connections const&) = delete;
    Connections& operator=(Connections const&) = delete;

    void start();
    // Closes every connection; answers still to come are dropped.
    void stop();

    // Both from any thread: a newly accepted connection, and the answer to a
    // dispatched request with whether the connection ends after it.
    void adopt(platform::SocketHandle s);
    void answered(std::uint64_t id, std::string answer, bool close);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vd::api
