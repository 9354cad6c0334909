#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app.h"
#include "app/options.h"
#include "app/server.h"
#include "common/log.h"
#include "library/library.h"
#include "platform/platform.h"
#include "service/service.h"
#include "settings/settings.h"
#include "task/task.h"
#include "update/update.h"

namespace vd {
namespace fs = std::filesystem;

namespace {

int logFd = -1;
constexpr off_t rotateAbove = 1048576;

void writeAll(int fd, std::string const& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        off += static_cast<size_t>(n);
    }
}

[[noreturn]] void blockForever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

std::string logPath() {
    return (fs::path(configDir()) / "vidarium.log").lexically_normal().string();
}

void setupLogging() {
    (void)platform::makeDirs(configDir());
    std::string path = logPath();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > rotateAbove) {
        // A failed move leaves the big file to be appended to.
        (void)::rename(path.c_str(), (path + ".old").c_str());
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    logFd = fd;
    setLogFile(fd);
}

void emit(std::string const& line) {
    std::string l = line + "\n";
    writeAll(STDOUT_FILENO, l);
    if (logFd >= 0) writeAll(logFd, l);
}

void fatal(std::string const& title, std::string const& text) {
    logf("[致命] {}: {}", title, text);
    platform::messageBox("Vidarium \u2014 " + title, text + "\n\n日志文件：\n" + logPath());
    // No orderly exit: whatever runs in the background stops where it is.
    std::_Exit(1);
}

int runMain(std::vector<std::string> const& args) {
    Options opts;
    FlagSet flags("vidarium");
    defineOptions(flags, opts);
    std::string message;
    switch (flags.parse(args, message)) {
        case FlagSet::Outcome::Help:
            std::fputs(flags.usage().c_str(), stderr);
            return 0;
        case FlagSet::Outcome::Error:
            std::fprintf(stderr, "%s\n%s", message.c_str(), flags.usage().c_str());
            return 2;
        case FlagSet::Outcome::Ok:
            break;
    }

    setServiceBase(opts.serviceBase);
    if (!opts.configDir.empty()) setConfigDirOverride(opts.configDir);
    bool consoleAttached = false;
    if (opts.console) consoleAttached = platform::enableConsole();
    setupLogging();
    if (opts.console) logf("控制台接入: {}", consoleAttached);

    loadConfig();
    libraryIndex().loadInBackground(libIndexPath());
    if (auto made = taskQueue().init(); !made) fatal("启动失败", "无法创建临时目录：\n" + made.error().text());
    // At most 8 s of network; nobody waits for it, the page reads the outcome.
    std::thread(checkUpdate).detach();

    static api::Server server(api::apiRoutes());
    auto port = server.listen(opts.port);
    if (!port) fatal("无法启动", "端口被占用或无法监听：\n" + port.error().text());
    std::string pageURL = "http://127.0.0.1:" + std::to_string(*port) + "/";
    server.start();

    std::string rule;
    for (int i = 0; i < 42; ++i) rule += "\u2500";
    emit(rule);
    emit(std::string("  Vidarium ") + appVersion);
    emit("  已启动: " + pageURL);
    emit("  下载目录: " + downloadRoot());
    emit(loginCookie().empty() ? "  登录状态: 未登录（画质受限）" : "  登录状态: 已恢复（DPAPI 加密存储）");
    emit("  日志文件: " + logPath());
    emit(rule);

    if (opts.noOpen) {
        logf("已按 -no-open 启动，仅提供 HTTP 服务");
        blockForever();
    }

    bool ok = false;
    if (!opts.noWindow) ok = platform::runWindow(pageURL, opts.console);
    if (!ok) {
        if (!opts.noWindow) logf("无法创建内嵌窗口（通常是这台机器缺少 WebView2 Runtime），改用浏览器");
        platform::openBrowser(pageURL);
        if (!opts.console) {
            platform::messageBox("Vidarium 正在后台运行",
                                 "无法创建内嵌窗口（这台机器可能缺少 WebView2 Runtime），已改用浏览器打开。\n\n"
                                 "退出方式：在任务管理器中结束 vidarium.exe。\n"
                                 "下次可以加 -console 参数启动，就能直接关控制台窗口退出。");
        }
        blockForever();
    }
    logf("窗口已关闭，退出");
    if (logFd >= 0) ::close(logFd);
    // Downloads and requests in flight are not awaited: leave at once,
    // without running destructors that would wait for them.
    std::_Exit(0);
}

}  // namespace vd
