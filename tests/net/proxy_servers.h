// The real proxies of the proxy tests, as Debian ships them: tinyproxy for
// HTTP (plain requests and CONNECT tunnels, with or without Basic
// authentication) and dante's danted for SOCKS5. Each runs as the user of
// the test from a configuration written into the sandbox, listening on
// 127.0.0.1 at a port picked for it. A missing proxy fails the test: it is
// part of the run (scripts/install-deps.sh test installs both).
#pragma once

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/sockets.h"

namespace vd::test {

class ProxyServer {
public:
    enum class Kind { Http, Socks5 };

    // `user` and `password`: the Basic authentication tinyproxy asks for.
    // danted is run without authentication: its user/password method checks
    // the system's own accounts, which a test has no business touching.
    ProxyServer(Sandbox const& box, Kind kind, std::string user = {}, std::string password = {})
        : dir_(box / ((kind == Kind::Http ? "tinyproxy-" : "danted-") + std::to_string(counter()++))) {
        fs::create_directories(pathOf(dir_));
        std::string const program =
            find(kind == Kind::Http ? std::vector<std::string>{"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}
                                    : std::vector<std::string>{"/usr/sbin/danted", "/usr/bin/danted"});
        if (program.empty()) {
            ADD_FAILURE() << (kind == Kind::Http ? "tinyproxy" : "danted")
                          << " is not installed; scripts/install-deps.sh test installs it";
            return;
        }
        // The port is free when picked and taken by the proxy a moment
        // later; should another program take it first, the proxy fails to
        // listen, ends, and the next try picks another port.
        for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
            int port = 0;
            net::Socket probe = net::listenOn("127.0.0.1", 1, port);
            net::closeSocket(probe);
            std::string const config = dir_ + "/proxy.conf";
            writeAll(config, kind == Kind::Http ? tinyproxyConfig(port, user, password) : dantedConfig(port));
            auto args = kind == Kind::Http
                            ? std::vector<std::string>{"-d", "-c", config}
                            : std::vector<std::string>{"-f", config, "-p", dir_ + "/danted.pid", "-N", "1"};
            proc_ = std::make_unique<Process>(Program{program}, args, pathOf(dir_));
            bool const up = eventually(
                [&] {
                    if (proc_->wait(std::chrono::milliseconds(0))) return true;
                    net::Socket s = net::connectTo("127.0.0.1", port);
                    if (s == net::noSocket) return false;
                    net::closeSocket(s);
                    return true;
                },
                std::chrono::seconds(60), std::chrono::milliseconds(20));
            if (up && !proc_->wait(std::chrono::milliseconds(0))) port_ = port;
        }
        EXPECT_GT(port_, 0) << program << " did not start; its log:\n" << log() << proc_->err();
    }

    ~ProxyServer() {
        if (!proc_ || !proc_->pid()) return;
        // danted's first process hands the connections to children of its
        // own and takes them down with it when told to end; the children
        // share its process group (the helper starts each program in a
        // session of its own), which is killed should any be left.
        auto const pid = static_cast<pid_t>(proc_->pid());
        ::kill(pid, SIGTERM);
        if (!proc_->wait(std::chrono::seconds(30))) ::kill(-pid, SIGKILL);
    }
    ProxyServer(ProxyServer const&) = delete;
    ProxyServer& operator=(ProxyServer const&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string log() const { return readAll(dir_ + "/proxy.log"); }

private:
    // Several proxies may share a sandbox; each has a folder of its own.
    static int& counter() {
        static int n = 0;
        return n;
    }

    static std::string find(std::vector<std::string> const& candidates) {
        for (auto const& c : candidates)
            if (fs::exists(c)) return c;
        return {};
    }

    std::string tinyproxyConfig(int port, std::string const& user, std::string const& password) const {
        // No Allow and no ConnectPort lines: every client on the loopback
        // and CONNECT to any port (the fake service's port is no 443).
        std::string c = "Port " + std::to_string(port) +
                        "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\nDisableViaHeader Yes\n"
                        "LogLevel Info\nLogFile \"" +
                        dir_ + "/proxy.log\"\nPidFile \"" + dir_ + "/tinyproxy.pid\"\n";
        if (!user.empty()) c += "BasicAuth " + user + " " + password + "\n";
        return c;
    }

    std::string dantedConfig(int port) const {
        return "logoutput: " + dir_ + "/proxy.log\ninternal: 127.0.0.1 port = " + std::to_string(port) +
               "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
               "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
               "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    }

    std::string dir_;
    std::unique_ptr<Process> proc_;
    int port_ = 0;
};

}  // namespace vd::test
