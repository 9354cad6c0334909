#include <chrono>
#include <cstdio>
#include <mutex>
#include <span>
#include <thread>

#include "app/app.h"
#include "app/options.h"
#include "app/server.h"
#include "common/log.h"
#include "common/paths.h"
#include "core/core.h"

namespace vd {

namespace {

// The open log file and its path, shared by the logger, the banner and the
// fatal-error box; part of the log.
platform::File* logFile = nullptr;
std::string logFilePath;
std::mutex logFileMu;
constexpr std::uint64_t rotateAbove = 1048576;

void writeLog(std::string_view line) {
    std::lock_guard lock(logFileMu);
    if (logFile) (void)logFile->append(std::as_bytes(std::span(line.data(), line.size())));
}

[[noreturn]] void blockForever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

std::string logPath(std::string_view configDir) {
    return joinPath(configDir, "vidarium.log");
}

void setupLogging(std::string const& path) {
    (void)platform::makeDirs(textOf(pathOf(path).parent_path()));
    if (auto st = platform::statPath(path, false); st && st->isRegular && st->size > rotateAbove) {
        // A failed move leaves the big file to be appended to.
        (void)platform::renameReplacing(path, path + ".old");
    }
    auto file = platform::File::openAppend(path, 0600);
    if (!file) return;
    {
        std::lock_guard lock(logFileMu);
        logFile = new platform::File(std::move(*file));  // kept until the process ends
        logFilePath = path;
    }
    setLogSink(writeLog);
}

void emit(std::string const& line) {
    std::string l = line + "\n";
    std::fwrite(l.data(), 1, l.size(), stdout);
    std::fflush(stdout);
    writeLog(l);
}

void fatal(std::string const& title, std::string const& text) {
    logf("[致命] {}: {}", title, text);
    std::string path;
    {
        std::lock_guard lock(logFileMu);
        path = logFilePath;
    }
    platform::messageBox("Vidarium \u2014 " + title, text + "\n\n日志文件：\n" + path);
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

    // Before the first thread: the window's toolkit reads some of its
    // settings from the environment, which is not to change once threads run.
    if (!opts.noOpen && !opts.noWindow) platform::prepareWindow();

    // Never destroyed: the process ends with _Exit while requests and
    // downloads may still be running on it.
    auto* core = new Core(CoreOptions{opts.serviceBase, opts.configDir});
    bool consoleAttached = false;
    if (opts.console) consoleAttached = platform::enableConsole();
    std::string const log = logPath(core->settings.configDir());
    setupLogging(log);
    if (opts.console) logf("控制台接入: {}", consoleAttached);

    if (auto started = core->start(); !started) fatal("启动失败", "无法创建临时目录：\n" + started.error().text());

    auto* server = new api::Server(api::apiRoutes(*core));
    auto port = server->listen(opts.port);
    if (!port) fatal("无法启动", "端口被占用或无法监听：\n" + port.error().text());
    std::string pageURL = "http://127.0.0.1:" + std::to_string(*port) + "/";
    server->start();

    std::string rule;
    for (int i = 0; i < 42; ++i) rule += "\u2500";
    emit(rule);
    emit(std::string("  Vidarium ") + appVersion);
    emit("  已启动: " + pageURL);
    emit("  下载目录: " + core->settings.downloadRoot());
    auto const& words = platform::platformTexts();
    emit(core->settings.loginCookie().empty() ? std::string("  登录状态: 未登录（画质受限）")
                                              : "  登录状态: " + std::string(words.loginRestored));
    emit("  日志文件: " + log);
    emit(rule);

    if (opts.noOpen) {
        logf("已按 -no-open 启动，仅提供 HTTP 服务");
        blockForever();
    }

    bool ok = false;
    if (!opts.noWindow) ok = platform::runWindow(pageURL, opts.console);
    if (!ok) {
        if (!opts.noWindow) logf("{}", words.noWindowLog);
        platform::openBrowser(pageURL);
        if (!opts.console) platform::messageBox("Vidarium 正在后台运行", std::string(words.noWindowBox));
        blockForever();
    }
    logf("窗口已关闭，退出");
    core->finishWrites();
    // Downloads and requests in flight are not awaited: leave at once,
    // without running destructors that would wait for them.
    std::_Exit(0);
}

}  // namespace vd
