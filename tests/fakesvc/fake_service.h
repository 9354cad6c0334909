// Test side of the fake video service: starts the fakesvc executable on a
// free loopback port and talks to its control endpoints.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/sandbox.h"

namespace vd::test {

class FakeService {
public:
    using Json = nlohmann::ordered_json;

    // `args` go to fakesvc as they are (e.g. "--video", file; "--tls",
    // certificate, key for a fake that serves HTTPS).
    explicit FakeService(fs::path const& dir, std::vector<std::string> args = {})
        : tls_(std::find(args.begin(), args.end(), "--tls") != args.end()),
          proc_(Program{VD_FAKESVC}, std::move(args), dir) {
        eventually(
            [&] {
                std::string o = proc_.out();
                if (auto at = o.find("PORT "); at != std::string::npos && o.find('\n', at) != std::string::npos) {
                    port_ = std::atoi(o.c_str() + at + 5);
                    // Printed before the PORT line when the fake serves HTTPS.
                    auto control = o.find("CONTROL ");
                    controlPort_ = control != std::string::npos ? std::atoi(o.c_str() + control + 8) : port_;
                    return true;
                }
                return proc_.wait(std::chrono::milliseconds(0)).has_value();
            },
            std::chrono::seconds(60), std::chrono::milliseconds(10));
        EXPECT_GT(port_, 0) << "fakesvc did not start: " << proc_.err();
        EXPECT_TRUE(!tls_ || controlPort_ != port_) << "fakesvc named no control port: " << proc_.out();
    }

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string base() const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }

    // Every request the fake got since the last reset, oldest first.
    // A failed read fails the test: an empty log would pass for "nothing
    // was asked".
    [[nodiscard]] Json requests() const { return read("/__requests"); }
    // The recorded requests to one service path.
    [[nodiscard]] Json requestsTo(std::string const& path) const {
        Json out = Json::array();
        for (auto const& r : requests())
            if (r["path"] == path) out.push_back(r);
        return out;
    }
    void fault(Json const& spec) const {
        auto res = client().Post("/__fault", spec.dump(), "application/json");
        EXPECT_TRUE(res && res->status == 200) << spec.dump();
    }
    // How the stream hosts ("127.0.0.1", "127.0.0.2", "127.0.0.3" or "*")
    // serve files from now on.
    void media(Json const& spec) const {
        auto res = client().Post("/__media", spec.dump(), "application/json");
        EXPECT_TRUE(res && res->status == 200) << spec.dump();
    }
    void comment(Json const& spec) const {
        auto res = client().Post("/__comment", spec.dump(), "application/json");
        EXPECT_TRUE(res && res->status == 200) << spec.dump();
    }
    // Which part the player answer claims to be about from now on:
    // "normal", "wrongVideo" or "wrongAiPath".
    void player(std::string const& mode) const {
        auto res = client().Post("/__player", Json{{"mode", mode}}.dump(), "application/json");
        EXPECT_TRUE(res && res->status == 200) << mode;
    }
    // How QR codes made from now on behave (script, expiry, where the
    // cookies travel, the user behind them).
    void qr(Json const& spec) const {
        auto res = client().Post("/__qr", spec.dump(), "application/json");
        EXPECT_TRUE(res && res->status == 200) << spec.dump();
    }
    // The login cookies handed out so far, one object of name -> value each.
    [[nodiscard]] Json logins() const { return read("/__logins"); }
    // A SESSDATA value that nav takes for a login of `user`.
    void account(std::string const& sessdata, Json user) const {
        user["sessdata"] = sessdata;
        auto res = client().Post("/__account", user.dump(), "application/json");
        EXPECT_TRUE(res && res->status == 200) << user.dump();
    }
    // The renewal of logins: {"n", "due", "renewals", "confirms"}; and
    // whether cookie/info asks for it from now on.
    [[nodiscard]] Json renewal() const {
        auto res = client().Get("/__refresh");
        EXPECT_TRUE(res && res->status == 200) << "fakesvc did not answer /__refresh";
        return res ? Json::parse(res->body) : Json::object();
    }
    void renewalDue(bool due) const {
        auto res = client().Post("/__refresh", Json{{"due", due}}.dump(), "application/json");
        EXPECT_TRUE(res && res->status == 200);
    }
    // The service's risk control from now on (keys, device ids, bursts,
    // refusals of the next requests).
    void guard(Json const& spec) const {
        auto res = client().Post("/__guard", spec.dump(), "application/json");
        EXPECT_TRUE(res && res->status == 200) << spec.dump();
    }
    void reset() const {
        auto res = client().Post("/__reset", "", "application/json");
        EXPECT_TRUE(res && res->status == 200) << "fakesvc did not reset";
    }

private:
    // The fake answers its control requests at once; the time limit is for
    // a machine so loaded that it has not been scheduled for a while.
    [[nodiscard]] httplib::Client client() const {
        httplib::Client c("127.0.0.1", controlPort_);
        c.set_connection_timeout(std::chrono::seconds(30));
        c.set_read_timeout(std::chrono::seconds(30));
        c.set_write_timeout(std::chrono::seconds(30));
        return c;
    }
    [[nodiscard]] Json read(std::string const& path) const {
        auto res = client().Get(path);
        if (!res || res->status != 200) {
            ADD_FAILURE() << "fakesvc did not answer " << path
                          << (res ? " with 200" : ": " + httplib::to_string(res.error()));
            return Json::array();
        }
        return Json::parse(res->body);
    }

    bool tls_ = false;
    Process proc_;
    int port_ = 0;
    int controlPort_ = 0;  // the port itself unless the fake serves HTTPS
};

}  // namespace vd::test
