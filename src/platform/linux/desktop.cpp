#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "common/log.h"
#include "platform/linux/gui_api.h"
#include "platform/platform.h"

extern char** environ;

namespace vd::platform {
namespace {

struct GuiModule {
    VdGuiMessageBox messageBox = nullptr;
    VdGuiDpiScale dpiScale = nullptr;
    VdGuiRunWindow runWindow = nullptr;
    VdGuiChooseFolder chooseFolder = nullptr;
    std::string why;  // what kept the module from loading, for the log
};

// The toolkit is only worth loading when a display exists; the module sits
// beside the executable.
GuiModule const& gui() {
    static GuiModule module = [] {
        GuiModule m;
        char const* x11 = std::getenv("DISPLAY");
        char const* wl = std::getenv("WAYLAND_DISPLAY");
        if ((!x11 || !*x11) && (!wl || !*wl)) {
            m.why = "没有图形显示（DISPLAY 和 WAYLAND_DISPLAY 都未设置）";
            return m;
        }
        std::string exe = executablePath();
        if (exe.empty()) {
            m.why = "找不到程序自身的路径，无法定位窗口模块";
            return m;
        }
        std::string path = (std::filesystem::path(exe).parent_path() / VD_GUI_MODULE).string();
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            char const* err = dlerror();
            m.why = "无法加载窗口模块: " + std::string(err ? err : path);
            return m;
        }
        m.messageBox = reinterpret_cast<VdGuiMessageBox>(dlsym(handle, "vd_gui_message_box"));
        m.dpiScale = reinterpret_cast<VdGuiDpiScale>(dlsym(handle, "vd_gui_dpi_scale"));
        m.runWindow = reinterpret_cast<VdGuiRunWindow>(dlsym(handle, "vd_gui_run_window"));
        m.chooseFolder = reinterpret_cast<VdGuiChooseFolder>(dlsym(handle, "vd_gui_choose_folder"));
        if (!m.runWindow) m.why = "窗口模块缺少入口 vd_gui_run_window: " + path;
        return m;
    }();
    return module;
}

// Settings of the toolkit that it takes only from the environment, set by
// prepareWindow for this process's own window where the user had not set
// them. Written before any thread starts, read only afterwards.
std::vector<std::string> ownVariables;

// The environment for a program this one starts: without the settings meant
// for our own window (a video player opened for a saved file must get GL).
// The pointers stay valid while nothing changes the environment, which
// nothing does once threads run.
std::vector<char*> childEnvironment() {
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool own = false;
        for (auto const& v : ownVariables) own = own || name == v;
        if (!own) env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

// The first DRM render node by number, or "" when the machine has none.
std::string renderNode() {
    std::string best;
    int bestNumber = -1;
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind("renderD", 0) != 0) continue;
        int n = std::atoi(name.c_str() + 7);
        if (bestNumber < 0 || n < bestNumber) {
            bestNumber = n;
            best = e.path().string();
        }
    }
    return best;
}

// Starts `argv` without waiting; a detached thread reaps it so no zombie stays.
Result<void> spawnDetached(std::vector<std::string> const& args) {
    std::vector<char*> argv;
    for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The helper must not scribble over our terminal or hold our log open.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The libraries open sockets without close-on-exec; a browser started
    // through xdg-open would otherwise keep our listening socket, and the
    // port, long after we exit.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    auto env = childEnvironment();
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail("exec: \"" + args[0] + "\": " + errnoText(rc));
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace

Result<void> notify(std::string const& title, std::string const& text) {
    // gdbus reads each argument as GVariant text: strings go quoted.
    auto quoted = [](std::string const& s) {
        std::string out = "'";
        for (char c : s) {
            if (c == '\\' || c == '\'') out += '\\';
            out += c;
        }
        return out + "'";
    };
    if (title.find('\0') != std::string::npos || text.find('\0') != std::string::npos)
        return fail("通知文字含有 NUL 字符");
    return spawnDetached({"gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                          "/org/freedesktop/Notifications", "--method", "org.freedesktop.Notifications.Notify",
                          quoted("Vidarium"), "0", quoted("folder-download"), quoted(title), quoted(text), "[]", "{}",
                          "8000"});
}

void messageBox(std::string const& title, std::string const& text) {
    if (title.find('\0') != std::string::npos || text.find('\0') != std::string::npos) return;
    if (auto const& g = gui(); g.messageBox && g.messageBox(title.c_str(), text.c_str()) == 0) return;
    std::string line = title + ": " + text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

bool enableConsole() {
    if (isatty(STDOUT_FILENO) && isatty(STDERR_FILENO)) return true;
    // Started without a terminal on our streams: reach the controlling
    // terminal, if the session has one.
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
    ::close(fd);
    return ok;
}

double dpiScale() {
    if (auto const& g = gui(); g.dpiScale) {
        double s = g.dpiScale();
        if (s > 0) return s;
    }
    return 1.0;
}

void prepareWindow() {
    auto own = [](char const* name, std::string const& value) {
        if (std::getenv(name)) return;  // the user's own choice stands
        ::setenv(name, value.c_str(), 1);
        ownVariables.emplace_back(name);
    };
    // GDK opens GLX at start only to choose visuals for GL, which nothing
    // here draws with; that loads Mesa and relocates its LLVM, some 20 MiB.
    own("GDK_GL", "disable");
    // The page is drawn without compositing (see the window module), so the
    // engine's DMA-BUF renderer is never used; left on, it starts EGL (Mesa
    // and LLVM again) in this process and the web process just to offer it.
    own("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    // The engine asks EGL in this process which render node to hand to the
    // web process; named here, EGL is not started for that. On a machine
    // without one, a name of none: no buffer is allocated on it anyway.
    std::string node = renderNode();
    own("WEBKIT_WEB_RENDER_DEVICE_FILE", node.empty() ? "/dev/dri/none" : node);
    // The page's script is small and mostly waits: the interpreter runs it
    // well enough, and the JIT compilers' code and memory stay out of the
    // web process (some 4 MiB).
    own("JSC_useJIT", "0");
}

bool runWindow(std::string const& url, bool devTools) {
    try {
        auto const& g = gui();
        if (!g.runWindow) {
            logf("无法创建内嵌窗口: {}", g.why);
            return false;
        }
        double scale = dpiScale();
        auto width = static_cast<unsigned>(1280.0 * scale);
        auto height = static_cast<unsigned>(820.0 * scale);
        logf("显示器缩放 {:.0f}%，窗口 {}x{} 物理像素", 100 * scale, width, height);
        // GTK sizes windows in logical pixels and applies the scale itself.
        int rc = g.runWindow(url.c_str(), devTools ? 1 : 0, 1280, 820);
        switch (rc) {
            case 1:
                return true;
            case -1:
                logf("无法创建内嵌窗口: GTK 无法启动（连不上图形显示）");
                break;
            case -2:
                logf("无法创建内嵌窗口: GTK 没有给出窗口");
                break;
            case -3:
                logf("无法创建内嵌窗口: 无法创建 WebKitGTK 网页视图");
                break;
            default:
                logf("无法创建内嵌窗口: 窗口模块出错（{}）", rc);
                break;
        }
        return false;
    } catch (std::exception const& e) {
        logf("创建内嵌窗口时发生异常: {}", e.what());
        return false;
    }
}

Result<std::optional<std::string>> chooseFolder(std::string const& title, std::string const& start) {
    if (title.find('\0') != std::string::npos || start.find('\0') != std::string::npos)
        return fail("路径含有 NUL 字符");
    auto const& g = gui();
    if (!g.chooseFolder) return fail(g.why.empty() ? "窗口模块缺少入口 vd_gui_choose_folder" : g.why);
    std::string chosen;
    auto take = [](void* context, char const* path) { *static_cast<std::string*>(context) = path; };
    switch (g.chooseFolder(title.c_str(), start.c_str(), take, &chosen)) {
        case 1:
            return chosen;
        case 0:
            return std::optional<std::string>();
        case -2:
            return fail("已经打开了一个文件夹选择框");
        default:
            return fail("GTK 无法启动（连不上图形显示）");
    }
}

Result<void> openFolder(std::string const& path) {
    return spawnDetached({"xdg-open", path});
}

void openBrowser(std::string const& url) {
    (void)spawnDetached({"xdg-open", url});
}

Result<void> openFile(std::string const& path) {
    return spawnDetached({"xdg-open", path});
}

namespace {

std::string fileURI(std::string const& path) {
    std::string uri = "file://";
    for (unsigned char c : std::filesystem::absolute(path).lexically_normal().string()) {
        if (std::isalnum(c) || std::strchr("/-_.~", c)) {
            uri.push_back(static_cast<char>(c));
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            uri += buf;
        }
    }
    return uri;
}

// Asks the session's file manager, through its D-Bus interface, to show the
// item selected in its folder. dbus-send waits for the reply, so a missing
// file manager (or no session bus) is an error, with the bus's own words.
Result<std::string> showItems(std::string const& path) {
    std::vector<std::string> args = {"dbus-send",
                                     "--session",
                                     "--print-reply",
                                     "--reply-timeout=10000",
                                     "--dest=org.freedesktop.FileManager1",
                                     "--type=method_call",
                                     "/org/freedesktop/FileManager1",
                                     "org.freedesktop.FileManager1.ShowItems",
                                     "array:string:" + fileURI(path),
                                     "string:"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail("ShowItems 失败: " + errnoText(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    auto env = childEnvironment();
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(errPipe[0]);
        return fail("ShowItems 失败: exec: \"dbus-send\": " + errnoText(rc));
    }
    std::string errText;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(errPipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (errText.size() < 4096) errText.append(buf, static_cast<size_t>(n));
    }
    ::close(errPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string("shell");
    while (!errText.empty() && std::isspace(static_cast<unsigned char>(errText.back()))) errText.pop_back();
    if (auto nl = errText.find('\n'); nl != std::string::npos) errText.resize(nl);
    return fail("ShowItems 失败: " + (errText.empty() ? std::string("文件管理器没有应答") : errText));
}

}  // namespace

Result<std::string> revealInExplorer(std::string const& path) {
    if (path.find('\0') != std::string::npos) return fail("路径含有 NUL 字符");
    // Each reveal gets a thread of its own, so that requests never share one
    // and each waits only for its own answer.
    Result<std::string> outcome = fail("ShowItems 失败");
    try {
        std::thread worker([&] { outcome = showItems(path); });
        worker.join();
    } catch (std::system_error const& e) {
        return fail(std::string("ShowItems 失败: ") + e.what());
    }
    return outcome;
}

}  // namespace vd::platform
