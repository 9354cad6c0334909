// The program under test serving against the fake service, with its
// configuration folder and home inside a sandbox, and a JSON client for its
// local API.
#pragma once

#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/sandbox.h"

namespace vd::test {

class App {
public:
    using Json = nlohmann::ordered_json;

    // Starts "vidarium -no-open" with "-config-dir <box>/cfg" and every
    // service request sent to `serviceBase`. Entries of `env` ("NAME=value")
    // replace the sandboxed HOME and XDG_CONFIG_HOME or add to them.
    App(Sandbox const& box, std::string const& serviceBase, std::vector<std::string> env = {})
        : proc_({"-no-open", "-config-dir", box / "cfg", "--service-base", serviceBase}, box.path(),
                withDefaults(box, std::move(env))) {
        port_ = proc_.waitForPort();
    }

    // 0 when the program did not come up; its stderr says why.
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] Process& process() { return proc_; }

    // GET `target` when `body` is empty, else POST it as JSON; the answer's
    // body decoded, or null when no answer came.
    Json call(std::string const& target, std::string const& body = {}) {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(30);
        auto res = body.empty() ? c.Get(target.c_str()) : c.Post(target.c_str(), body, "application/json");
        EXPECT_TRUE(res) << target;
        return res ? Json::parse(res->body) : Json();
    }

private:
    static std::vector<std::string> withDefaults(Sandbox const& box, std::vector<std::string> env) {
        std::vector<std::string> all = {"HOME=" + (box / "home"), "XDG_CONFIG_HOME=" + (box / "home/.config")};
        for (auto& entry : env) {
            std::string name = entry.substr(0, entry.find('=') + 1);
            std::erase_if(all, [&](std::string const& e) { return e.rfind(name, 0) == 0; });
            all.push_back(std::move(entry));
        }
        return all;
    }

    Process proc_;
    int port_ = 0;
};

}  // namespace vd::test
