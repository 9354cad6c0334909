#include "app/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

#include <cerrno>

#include <httplib.h>

#include "app/connections.h"
#include "common/log.h"
#include "platform/platform.h"
#include "web/web_files.h"

namespace vd::api {

std::string Request::query(std::string_view name) const {
    auto it = params.find(std::string(name));
    return it == params.end() ? std::string() : it->second;
}

void Response::writeJSON(Value const& value) {
    body += json::encode(value);
    body += '\n';
}

void Response::ok() {
    writeJSON(Value{{"ok", true}});
}

void Response::ok(Value data) {
    Value v = Value::object();
    v["ok"] = true;
    v["data"] = std::move(data);
    writeJSON(v);
}

void Response::fail(std::string const& message) {
    Value v = Value::object();
    v["ok"] = false;
    if (!message.empty()) v["error"] = message;
    writeJSON(v);
}

void Response::fail(Error const& error) {
    Value v = Value::object();
    v["ok"] = false;
    v["error"] = error.text();
    if (std::string hint = error.sentence(); !hint.empty()) v["hint"] = std::move(hint);
    writeJSON(v);
}

void Response::warn(std::string const& message) {
    ok(Value{{"warn", message}});
}

Handler recoverer(Handler h) {
    return [h = std::move(h)](Request const& req, Response& res) {
        std::string what;
        try {
            h(req, res);
            return;
        } catch (std::exception const& e) {
            what = e.what();
        } catch (...) {
            what = "未知异常";
        }
        logf("handler panic {}: {}", req.path, what);
        res.fail("服务端异常: " + what);
    };
}

namespace {

constexpr std::string_view contentTypeFor(std::string_view path) {
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (path.ends_with(".css")) return "text/css; charset=utf-8";
    if (path.ends_with(".json")) return "application/json";
    if (path.ends_with(".svg")) return "image/svg+xml";
    if (path.ends_with(".png")) return "image/png";
    return "application/octet-stream";
}

constexpr char guardMessage[] = "拒绝来自其他网站或主机的请求";

// One request that has arrived whole, read by the HTTP parser from memory;
// the answer is collected for the polling thread to send.
class MemoryStream final : public httplib::Stream {
public:
    explicit MemoryStream(std::string_view request) : request_(request) {}

    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        size_t n = std::min(size, request_.size());
        std::copy_n(request_.data(), n, ptr);
        request_.remove_prefix(n);
        return static_cast<ssize_t>(n);
    }
    ssize_t write(char const* ptr, size_t size) override {
        answer.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    // Only loopback peers connect; their addresses are not used.
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip.clear();
        port = -1;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip.clear();
        port = -1;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

    std::string answer;

private:
    std::string_view request_;
};

// cpp-httplib for everything between a request's bytes and its answer's
// bytes (parsing, routing, the handlers, the answer's headers); connections
// themselves are handed to `adopt`.
//
// This reaches past the library's public face: it overrides the private
// virtual process_and_close_socket (called for each accepted socket, here
// only to hand it over), calls the protected process_request on a request
// held in memory, and reads the protected svr_sock_ for the backlog. On an
// upgrade, check that these three still exist with the same meaning, that
// process_request still answers "Expect: 100-continue" itself and takes no
// other read from the stream than the request's bytes, and that
// listen_after_bind still accepts on the calling thread through the task
// queue set here; then move the version below.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "the loopback server relies on cpp-httplib internals checked against 0.11.4 only");
class Engine final : public httplib::Server {
public:
    std::function<void(socket_t)> adopt;

    [[nodiscard]] platform::SocketHandle listening() const { return svr_sock_; }

    struct Answer {
        std::string bytes;
        bool close = false;  // the connection ends after this answer
    };
    Answer handle(std::string_view request, bool closing) {
        MemoryStream strm(request);
        bool closed = false;
        bool ok = process_request(strm, closing, closed, nullptr);
        // The parser answers "Expect: 100-continue" itself, too late to be of
        // use: the connection loop has sent that answer when it was due.
        constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
        if (strm.answer.starts_with(interim)) strm.answer.erase(0, interim.size());
        return {std::move(strm.answer), !ok || closed || closing};
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        adopt(sock);
        return true;
    }
};

// Runs each accepted connection's hand-over on the accepting thread; it only
// queues the socket for the polling thread.
class Inline final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

}  // namespace

struct Server::Impl {
    explicit Impl(ServerLimits const& l)
        : limits(l),
          connections(l,
                      [this](std::uint64_t id, std::string request, bool closing) {
                          workers.post([this, id, request = std::move(request), closing] {
                              Engine::Answer a;
                              try {
                                  a = http.handle(request, closing);
                              } catch (std::exception const& e) {
                                  logf("HTTP 处理异常: {}", e.what());
                                  a = {};
                              }
                              connections.answered(id, std::move(a.bytes), a.close);
                          });
                      }),
          workers(l.maxWorkers) {}

    ServerLimits const limits;
    Engine http;
    std::map<std::string, Route, std::less<>> routes;
    std::atomic<int> port{0};
    std::atomic<bool> stopping{false};
    std::thread thread;
    Connections connections;
    Workers workers;

    bool allowedHost(std::string const& host) const {
        std::string p = std::to_string(port.load());
        return host == "127.0.0.1:" + p || host == "localhost:" + p;
    }
    bool allowedOrigin(std::string const& origin) const {
        std::string p = std::to_string(port.load());
        return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
    }

    // A page on another site can make the browser send requests here; only
    // our own page and direct clients (no Origin, no cross-site fetch
    // metadata) get through. The Host check defeats DNS rebinding.
    httplib::Server::HandlerResponse guard(httplib::Request const& req, httplib::Response& res) const {
        bool api = req.path.rfind("/api/", 0) == 0;
        bool ok = allowedHost(req.get_header_value("Host"));
        if (ok && api) {
            if (req.has_header("Origin") && !allowedOrigin(req.get_header_value("Origin"))) ok = false;
            std::string site = req.get_header_value("Sec-Fetch-Site");
            if (site == "cross-site" || site == "same-site") ok = false;
        }
        if (ok) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        if (api) {
            Response r;
            r.fail(guardMessage);
            res.set_content(r.body, "application/json; charset=utf-8");
        } else {
            res.set_content(std::string(guardMessage) + "\n", "text/plain; charset=utf-8");
        }
        return httplib::Server::HandlerResponse::Handled;
    }

    void serveStatic(httplib::Request const& req, httplib::Response& res) const {
        if (req.path == "/index.html") {
            res.status = 301;
            res.set_header("Location", "/");
            return;
        }
        std::string_view want = req.path == "/" ? std::string_view("/index.html") : std::string_view(req.path);
        for (auto const& f : web::files()) {
            if (f.path == want) {
                res.set_content(std::string(f.data), std::string(contentTypeFor(f.path)).c_str());
                return;
            }
        }
        res.status = 404;
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    }

    void dispatch(httplib::Request const& req, httplib::Response& res) const {
        auto it = routes.find(req.path);
        if (it == routes.end()) {
            serveStatic(req, res);
            return;
        }
        Route const& route = it->second;
        Request r{req.method, req.path, {}, {}};
        Response out;
        if (route.postOnly && req.method != "POST") {
            out.fail("需要 POST");
        } else {
            r.body = req.body;
            r.params = req.params;
            route.handler(r, out);
        }
        res.status = 200;
        res.set_content(out.body, "application/json; charset=utf-8");
    }
};

Server::Server(std::vector<Route> routes, ServerLimits limits) : impl_(std::make_unique<Impl>(limits)) {
    for (auto& r : routes) {
        if (r.wrapped) r.handler = recoverer(std::move(r.handler));
        std::string path = r.path;
        impl_->routes.emplace(std::move(path), std::move(r));
    }
    auto& http = impl_->http;
    Impl* impl = impl_.get();
    http.new_task_queue = [] { return new Inline; };
    http.adopt = [impl](socket_t s) { impl->connections.adopt(static_cast<platform::SocketHandle>(s)); };
    // What the parser enforces itself; the connection loop never hands it
    // more than these.
    http.set_payload_max_length(limits.maxBody);
    // Only advertised in the Keep-Alive header; the connection loop enforces them.
    http.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count());
    http.set_keep_alive_max_count(limits.keepAliveRequests);
    http.set_pre_routing_handler([impl](auto const& req, auto& res) { return impl->guard(req, res); });
    auto all = [impl](httplib::Request const& req, httplib::Response& res) { impl->dispatch(req, res); };
    http.Get(".*", all);
    http.Post(".*", all);
    http.Put(".*", all);
    http.Patch(".*", all);
    http.Delete(".*", all);
    http.Options(".*", all);
    http.set_exception_handler([](auto const& req, auto& res, std::exception_ptr ep) {
        std::string what = "未知异常";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (std::exception const& e) {
            what = e.what();
        } catch (...) {
        }
        logf("HTTP 处理异常 {}: {}", req.path, what);
        res.status = 500;
    });
}

Server::~Server() {
    stop();
}

Result<int> Server::listen(std::int64_t port) {
    if (port > 0) {
        if (auto r = platform::probeLoopbackPort(port); !r) return tl::unexpected(r.error());
        if (!impl_->http.bind_to_port("127.0.0.1", static_cast<int>(port)))
            return fail("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind failed");
        impl_->port = static_cast<int>(port);
    } else {
        int p = impl_->http.bind_to_any_port("127.0.0.1");
        if (p <= 0) return fail("listen tcp 127.0.0.1:0: " + platform::errnoText(errno));
        impl_->port = p;
    }
    // The library listens with a backlog of 5. On a busy machine a burst of
    // connections fills that before they are accepted, and the system drops
    // further attempts, the page's among them, which retry a second later.
    platform::setListenBacklog(impl_->http.listening(), static_cast<int>(impl_->limits.maxConnections));
    return impl_->port.load();
}

void Server::start() {
    impl_->connections.start();
    impl_->thread = std::thread([impl = impl_.get()] {
        bool clean = impl->http.listen_after_bind();
        if (!clean && !impl->stopping) logf("HTTP 服务退出: {}", "监听已关闭");
    });
    // stop() only reaches a server that has started listening; wait for that
    // so a quick stop never leaves the thread serving forever.
    while (!impl_->http.is_running() && impl_->thread.joinable())
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void Server::stop() {
    if (impl_->thread.joinable()) {
        impl_->stopping = true;
        impl_->http.stop();
        impl_->thread.join();
        impl_->connections.stop();
        impl_->workers.stop();
    }
}

int Server::port() const {
    return impl_->port.load();
}

}  // namespace vd::api
