// The loopback HTTP server: exact-path routing to the API handlers, the JSON
// envelope, the fault wrapper, the embedded page, and the guard that keeps
// every request not meant for us (foreign Host, other web sites) out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace vd {
class Core;
}

namespace vd::api {

using json::Value;

struct Request {
    std::string method;
    std::string path;
    std::string body;
    std::multimap<std::string, std::string> params;  // URL-decoded query

    // The first value of a query parameter; empty when missing.
    [[nodiscard]] std::string query(std::string_view name) const;
};

struct Response {
    std::string body;  // JSON envelopes, appended in the order written

    // Appends `value` and a line break.
    void writeJSON(Value const& value);
    void ok();
    void ok(Value data);
    void fail(std::string const& message);
    // The error's whole text as "error", and its plain sentence, when it
    // has one, as "hint" for the page to show first.
    void fail(Error const& error);
    void warn(std::string const& message);
};

using Handler = std::function<void(Request const&, Response&)>;

struct Route {
    std::string path;
    Handler handler;
    bool postOnly = false;  // anything but an exact "POST" answers "需要 POST"
    bool wrapped = true;    // faults become "服务端异常: …" instead of a dropped answer
};

// Runs `h`; an exception escaping it is logged and answered as a failure.
[[nodiscard]] Handler recoverer(Handler h);

// Decodes a request body as the API does: failures answer "请求体解析失败".
template <typename T>
[[nodiscard]] bool decodeBody(Request const& req, Response& res, T& out) {
    auto decoded = json::decode<T>(req.body);
    if (!decoded) {
        res.fail("请求体解析失败");
        return false;
    }
    out = std::move(*decoded);
    return true;
}

// What one client may take of the server. Connections wait for their
// requests on one polling thread, so idle and slow ones cost no worker; a
// request reaches a worker only once it has arrived whole.
struct ServerLimits {
    std::size_t maxBody = 4u << 20;   // bytes; the largest real body is a cookie
    std::size_t maxHead = 64u << 10;  // bytes of request line and headers
    // Open connections; a new one beyond this closes the one that has been
    // quiet the longest.
    std::size_t maxConnections = 512;
    std::size_t maxWorkers = 32;          // requests handled at the same time
    std::size_t keepAliveRequests = 100;  // requests on one connection
    // Bytes of request bodies above 64 KiB buffered at once, over all
    // connections; a larger body waits for room.
    std::size_t bodyBudget = 16u << 20;
    std::chrono::milliseconds idle{15000};     // no new request on a kept-alive connection
    std::chrono::milliseconds request{10000};  // a request's first byte to its last
    std::chrono::milliseconds send{10000};     // an answer's reader taking nothing
    std::chrono::milliseconds linger{2000};    // unread input drained after a refusal
};

class Server {
public:
    explicit Server(std::vector<Route> routes, ServerLimits limits = {});
    ~Server();
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    // Binds 127.0.0.1:port (any free port when port <= 0); returns the port.
    [[nodiscard]] Result<int> listen(std::int64_t port);
    // Serves on a background thread until stop().
    void start();
    void stop();
    [[nodiscard]] int port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The program's API table, over the program's state.
[[nodiscard]] std::vector<Route> apiRoutes(Core& core);

}  // namespace vd::api
