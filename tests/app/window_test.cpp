// The program's own window, on a private X server.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/private_bus.h"
#include "support/sandbox.h"

#include <atspi/atspi.h>

// Last: Xlib's macros (None, Status, …) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace vd {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::Sandbox;

// The toolkit makes and destroys short-lived windows while we walk the tree,
// so a window listed a moment ago can be gone when we read its name. Xlib's
// default handler would end the test process on that error; the walk simply
// skips such windows.
int ignoreXErrors(Display*, XErrorEvent*) {
    return 0;
}

// An Xvfb server for the length of one test.
class XServer {
public:
    XServer() {
        XSetErrorHandler(ignoreXErrors);
        for (int n = 90 + ::getpid() % 50; n < 200 && !display_; ++n) {
            if (test::fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
            name_ = ":" + std::to_string(n);
            pid_t pid = 0;
            std::string const display = name_;
            char const* argv[] = {"Xvfb", display.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", nullptr};
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
            bool const spawned = posix_spawnp(&pid, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ) == 0;
            posix_spawn_file_actions_destroy(&fa);
            if (!spawned) break;
            // A loaded machine takes its time; a server that gave up on this
            // display (another one took it meanwhile) has ended.
            bool ended = false;
            test::eventually(
                [&] {
                    display_ = XOpenDisplay(name_.c_str());
                    ended = !display_ && ::waitpid(pid, nullptr, WNOHANG) == pid;
                    return display_ || ended;
                },
                30s, 25ms);
            if (display_) {
                pid_ = pid;
            } else if (!ended) {
                // Ended before the next display is tried, so that no server
                // is left behind.
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    ~XServer() {
        if (display_) XCloseDisplay(display_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    [[nodiscard]] Display* display() const { return display_; }
    [[nodiscard]] std::string const& name() const { return name_; }

    // The top-level window titled `title`, searched for up to `timeout`.
    Window find(std::string const& title, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Window w = search(DefaultRootWindow(display_), title)) return w;
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    }

    // A top-level window titled `title` that stands over another one (a
    // dialog of that window), searched for up to `timeout`.
    Window findDialog(std::string const& title, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Window w = search(DefaultRootWindow(display_), title, true)) return w;
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    }

    // Distinct colours in the window's image: a blank window has one or two.
    size_t colours(Window w) {
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(display_, w, &attrs)) return 0;
        XImage* img = XGetImage(display_, w, 0, 0, static_cast<unsigned>(attrs.width),
                                static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
        if (!img) return 0;
        std::set<unsigned long> seen;
        for (int y = 0; y < attrs.height; y += 3)
            for (int x = 0; x < attrs.width; x += 3) seen.insert(XGetPixel(img, x, y));
        XDestroyImage(img);
        return seen.size();
    }

    // Asks the window to close, as a window manager's close button does.
    void close(Window w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, w, False, NoEventMask, &ev);
        XFlush(display_);
    }

private:
    Window search(Window root, std::string const& title, bool dialog = false) {
        Window parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(display_, root, &root, &parent, &children, &n)) return 0;
        Window found = 0;
        for (unsigned i = 0; i < n && !found; ++i) {
            char* name = nullptr;
            if (XFetchName(display_, children[i], &name) && name) {
                Window over = 0;
                if (title == name && (!dialog || XGetTransientForHint(display_, children[i], &over)))
                    found = children[i];
                XFree(name);
            }
            if (!found) found = search(children[i], title, dialog);
        }
        if (children) XFree(children);
        return found;
    }

    std::string name_;
    pid_t pid_ = -1;
    Display* display_ = nullptr;
};

// The program's widgets as assistive technology sees them (AT-SPI), on the
// accessibility bus of the session bus given to the program: windows by role
// and title, the buttons in them by their labels.
class Accessibility {
public:
    explicit Accessibility(std::string const& sessionBus) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", sessionBus.c_str(), 1);
        ready_ = atspi_init() <= 1;  // 1: an earlier test connected already
    }
    [[nodiscard]] bool ready() const { return ready_; }

    struct Window {
        AtspiAccessible* node = nullptr;  // owned
        std::string text;                 // the labels in it, one per line
        std::vector<std::string> buttons;
    };

    // The top-level window of process `pid` with `role` and, unless empty,
    // the accessible name `title`, searched for up to `timeout`.
    Window find(pid_t pid, AtspiRole role, std::string const& title, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Window w = search(pid, role, title); w.node) return w;
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }
    // The titles and roles of the process's windows, for failure messages.
    std::string windowsOf(pid_t pid) {
        std::string out;
        each(pid, [&](AtspiAccessible* w) {
            out += "[" + roleName(w) + "] " + name(w) + "\n";
            return false;
        });
        return out;
    }
    // Presses the button labelled `label` in `window`.
    bool press(Window const& window, std::string const& label) {
        AtspiAccessible* button = below(window.node, [&](AtspiAccessible* a) {
            return atspi_accessible_get_role(a, nullptr) == ATSPI_ROLE_PUSH_BUTTON && name(a) == label;
        });
        if (!button) return false;
        bool done = false;
        if (AtspiAction* action = atspi_accessible_get_action_iface(button)) {
            done = atspi_action_do_action(action, 0, nullptr);
            g_object_unref(action);
        }
        g_object_unref(button);
        return done;
    }
    // Whether `window` is still shown.
    bool open(pid_t pid, Window const& window) {
        bool seen = false;
        each(pid, [&](AtspiAccessible* w) {
            seen = seen || w == window.node;
            return false;
        });
        return seen;
    }

private:
    static std::string name(AtspiAccessible* a) {
        gchar* n = atspi_accessible_get_name(a, nullptr);
        std::string out = n ? n : "";
        g_free(n);
        return out;
    }
    static std::string roleName(AtspiAccessible* a) {
        gchar* n = atspi_accessible_get_role_name(a, nullptr);
        std::string out = n ? n : "";
        g_free(n);
        return out;
    }
    // Calls `f` on each top-level window of process `pid` until it says stop.
    template <class F>
    void each(pid_t pid, F f) {
        AtspiAccessible* desktop = atspi_get_desktop(0);
        int apps = atspi_accessible_get_child_count(desktop, nullptr);
        bool stop = false;
        for (int i = 0; i < apps && !stop; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
            if (!app) continue;
            if (atspi_accessible_get_process_id(app, nullptr) == static_cast<guint>(pid)) {
                int windows = atspi_accessible_get_child_count(app, nullptr);
                for (int j = 0; j < windows && !stop; ++j) {
                    AtspiAccessible* w = atspi_accessible_get_child_at_index(app, j, nullptr);
                    if (!w) continue;
                    stop = f(w);
                    g_object_unref(w);
                }
            }
            g_object_unref(app);
        }
        g_object_unref(desktop);
    }
    // The first node below `root` (itself included, at most 12 levels down)
    // that `match` takes; owned by the caller.
    template <class M>
    AtspiAccessible* below(AtspiAccessible* root, M const& match, int depth = 12) {
        if (match(root)) return static_cast<AtspiAccessible*>(g_object_ref(root));
        if (depth == 0) return nullptr;
        int n = atspi_accessible_get_child_count(root, nullptr);
        for (int i = 0; i < n; ++i) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(root, i, nullptr);
            if (!child) continue;
            AtspiAccessible* found = below(child, match, depth - 1);
            g_object_unref(child);
            if (found) return found;
        }
        return nullptr;
    }
    void collect(AtspiAccessible* a, Window& w, int depth = 12) {
        AtspiRole role = atspi_accessible_get_role(a, nullptr);
        if (role == ATSPI_ROLE_PUSH_BUTTON) w.buttons.push_back(name(a));
        if (role == ATSPI_ROLE_LABEL) w.text += name(a) + "\n";
        if (depth == 0) return;
        int n = atspi_accessible_get_child_count(a, nullptr);
        for (int i = 0; i < n; ++i) {
            if (AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr)) {
                collect(child, w, depth - 1);
                g_object_unref(child);
            }
        }
    }
    Window search(pid_t pid, AtspiRole role, std::string const& title) {
        Window found;
        each(pid, [&](AtspiAccessible* w) {
            if (atspi_accessible_get_role(w, nullptr) != role || (!title.empty() && name(w) != title)) return false;
            found.node = static_cast<AtspiAccessible*>(g_object_ref(w));
            collect(w, found);
            return true;
        });
        return found;
    }

    bool ready_ = false;
};

// One session bus for the whole test program: the accessibility library
// keeps its connection to it for the life of the process.
test::PrivateBus& sessionBus() {
    static Sandbox box;
    static test::PrivateBus bus(box.path());
    return bus;
}

// The program in its window on a private display and session bus, with the
// page made to run `scripts` (one per line) once it has loaded (see
// page_script_module.cpp); what each returned is a line of result().
class WindowWithScripts {
public:
    explicit WindowWithScripts(std::string const& scripts)
        : proc_({"-config-dir", box_ / "cfg"}, box_.path(),
                {"DISPLAY=" + x_.name(), "HOME=" + (box_ / "home"), "XDG_CONFIG_HOME=" + (box_ / "home/.config"),
                 "DBUS_SESSION_BUS_ADDRESS=" + sessionBus().address(), "GTK3_MODULES=" VD_PAGE_SCRIPT_MODULE,
                 "VD_TEST_PAGE_SCRIPT=" + scripts, "VD_TEST_PAGE_RESULT=" + (box_ / "results"),
                 "XDG_DATA_HOME=" + (box_ / "home/.local/share")}) {}

    [[nodiscard]] XServer& x() { return x_; }
    [[nodiscard]] Process& process() { return proc_; }
    [[nodiscard]] std::string const& root() const { return root_; }
    // The lines the scripts have given back so far.
    [[nodiscard]] std::vector<std::string> results() const {
        std::vector<std::string> lines;
        std::istringstream in(test::readAll(box_ / "results"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool waitForResults(size_t n) {
        return test::eventually([&] { return results().size() >= n; }, 60s, 100ms);
    }

private:
    // A download root that exists, so that the folder chooser opens there.
    static std::string makeRoot(Sandbox const& box) {
        std::string const root = box / "root";
        test::fs::create_directories(root + "/inside");
        test::writeAll(box / "cfg/config.json", nlohmann::json({{"rootDir", root}}).dump());
        return root;
    }

    Sandbox box_;
    std::string root_ = makeRoot(box_);
    XServer x_;
    Process proc_;
};

TEST(Window, ThePagesAlertAndConfirmAreTheProgramsOwnDialogs) {
    WindowWithScripts w("alert('下载已完成')\nconfirm('确定要退出登录吗？')\nconfirm('再问一次？')");
    ASSERT_NE(w.x().display(), nullptr) << "Xvfb did not start";
    ASSERT_GT(w.process().waitForPort(), 0) << w.process().err();
    Accessibility a11y(sessionBus().address());
    ASSERT_TRUE(a11y.ready());
    pid_t const pid = w.process().pid();

    struct Step {
        std::string message;
        std::vector<std::string> buttons;
        std::string press;
        std::string returned;  // what the page's call gave back
    };
    Step const steps[] = {
        {"下载已完成", {"确定"}, "确定", "undefined"},
        {"确定要退出登录吗？", {"取消", "确定"}, "取消", "false"},
        {"再问一次？", {"取消", "确定"}, "确定", "true"},
    };
    size_t n = 0;
    for (auto const& [message, buttons, press, returned] : steps) {
        SCOPED_TRACE(message);
        // A dialog of WebKit's own would be drawn inside the page and titled
        // "JavaScript - http://127.0.0.1:…"; ours is a window of its own over
        // the program's, titled with the program's name.
        auto dialog = a11y.find(pid, ATSPI_ROLE_ALERT, "", 30s);
        ASSERT_NE(dialog.node, nullptr) << "no dialog window; the program's windows:\n"
                                        << a11y.windowsOf(pid) << w.process().err();
        EXPECT_NE(w.x().findDialog("Vidarium", 30s), 0u) << "no dialog titled Vidarium over the program's window";
        EXPECT_NE(dialog.text.find(message + "\n"), std::string::npos) << dialog.text;
        EXPECT_EQ(dialog.buttons, buttons);
        EXPECT_EQ(w.results().size(), n) << "the page waits for the answer";
        ASSERT_TRUE(a11y.press(dialog, press));
        ASSERT_TRUE(w.waitForResults(++n)) << w.process().err();
        EXPECT_EQ(w.results().back(), returned);
        EXPECT_TRUE(test::eventually([&] { return !a11y.open(pid, dialog); }, 30s, 50ms)) << "the dialog is gone";
        g_object_unref(dialog.node);
    }
}

TEST(Window, TheFolderChooserOpensOverTheWindowAndAnswersTheChoice) {
    WindowWithScripts w("");
    ASSERT_NE(w.x().display(), nullptr) << "Xvfb did not start";
    int const port = w.process().waitForPort();
    ASSERT_GT(port, 0) << w.process().err();
    ASSERT_NE(w.x().find("Vidarium", 30s), 0u) << w.process().err();
    Accessibility a11y(sessionBus().address());
    ASSERT_TRUE(a11y.ready());
    pid_t const pid = w.process().pid();

    for (std::string press : {"取消", "选择"}) {
        SCOPED_TRACE(press);
        std::string answer;
        std::thread asking([&] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(60);
            if (auto res = c.Post("/api/choosedir", "", "application/json")) answer = res->body;
        });
        auto chooser = a11y.find(pid, ATSPI_ROLE_FILE_CHOOSER, "选择下载根目录", 30s);
        if (!chooser.node) chooser = a11y.find(pid, ATSPI_ROLE_DIALOG, "选择下载根目录", 1s);
        EXPECT_NE(chooser.node, nullptr) << "no folder chooser; the program's windows:\n" << a11y.windowsOf(pid);
        if (chooser.node) {
            EXPECT_TRUE(a11y.press(chooser, press)) << "buttons: " << testing::PrintToString(chooser.buttons);
            g_object_unref(chooser.node);
        }
        asking.join();
        auto v = nlohmann::json::parse(answer, nullptr, false);
        if (press == "取消") {
            EXPECT_EQ(v, nlohmann::json::parse(R"({"ok":true,"data":{"path":"","cancelled":true}})")) << answer;
        } else {
            // Opened in the download root; taken as it is, nothing picked inside.
            EXPECT_EQ(v, nlohmann::json({{"ok", true}, {"data", {{"path", w.root()}, {"cancelled", false}}}}))
                << answer;
        }
    }
}

TEST(Window, ShowsThePageAndClosingEndsTheProgram) {
    XServer x;
    ASSERT_NE(x.display(), nullptr) << "Xvfb did not start";
    Sandbox box;
    Process p({"-config-dir", box / "cfg"}, box.path(),
              {"DISPLAY=" + x.name(), "HOME=" + (box / "home"), "XDG_CONFIG_HOME=" + (box / "home/.config")});
    ASSERT_GT(p.waitForPort(), 0) << p.err();
    Window w = x.find("Vidarium", 30s);
    ASSERT_NE(w, 0u) << "no window titled Vidarium\n" << p.err();

    // The page has rendered once the window shows more than a blank fill.
    size_t colours = 0;
    for (int i = 0; i < 300 && colours < 20; ++i) {
        std::this_thread::sleep_for(100ms);
        colours = x.colours(w);
    }
    EXPECT_GE(colours, 20u) << "the page never rendered";

    x.close(w);
    auto status = p.wait(60s);
    ASSERT_TRUE(status) << "still running after the window was closed";
    EXPECT_EQ(*status, 0);
    std::string log = test::readAll(box / "cfg/vidarium.log");
    EXPECT_NE(log.find(" 显示器缩放 100%，窗口 1280x820 物理像素\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" 窗口已关闭，退出\n"), std::string::npos) << log;
    EXPECT_EQ(p.err().find("Vidarium 正在后台运行"), std::string::npos);
}

TEST(Window, WithoutAWindowTheBrowserOpensInsteadAndTheLogSaysWhy) {
    struct Case {
        std::string display;  // empty: none set
        std::string why;
    };
    // A display nobody serves: the toolkit loads but cannot start.
    for (auto const& [display, why] :
         {Case{"", "无法创建内嵌窗口: 没有图形显示（DISPLAY 和 WAYLAND_DISPLAY 都未设置）"},
          Case{":4321", "无法创建内嵌窗口: GTK 无法启动（连不上图形显示）"}}) {
        SCOPED_TRACE(display);
        Sandbox box;
        std::string const bin = box / "bin";
        // It notes the toolkit settings it was given: those were meant for
        // the program's own window, not for what it starts.
        test::writeAll(bin + "/xdg-open", "#!/bin/sh\nenv | grep -E '^(GDK_GL|WEBKIT_)' > \"" + (box / "env") +
                                              "\"\necho \"$@\" >> \"" + (box / "opened") + "\"\n");
        test::fs::permissions(bin + "/xdg-open", test::fs::perms::owner_all);
        std::vector<std::string> env = {"PATH=" + bin + ":" + std::getenv("PATH"), "HOME=" + (box / "home")};
        if (!display.empty()) env.push_back("DISPLAY=" + display);
        Process p({"-config-dir", box / "cfg"}, box.path(), env);
        int port = p.waitForPort();
        ASSERT_GT(port, 0);
        // The stand-in creates the file before it writes the line: wait for the line.
        test::eventually([&] { return test::readAll(box / "opened").ends_with('\n'); }, 30s);
        EXPECT_EQ(test::readAll(box / "opened"), "http://127.0.0.1:" + std::to_string(port) + "/\n");
        EXPECT_EQ(test::readAll(box / "env"), "");
        // The log's lines came before the browser; the box comes after it.
        std::string const howToQuit = "退出方式：在系统监视器中结束 vidarium 进程，或在终端里执行 pkill -x vidarium。";
        EXPECT_TRUE(test::eventually([&] { return p.err().find(howToQuit) != std::string::npos; }, 30s)) << p.err();
        std::string const log = test::readAll(box / "cfg/vidarium.log");
        EXPECT_NE(log.find(why), std::string::npos) << log;
        EXPECT_NE(log.find("无法创建内嵌窗口（通常是没有图形显示，或这台机器缺少 WebKitGTK），改用浏览器"),
                  std::string::npos);
        EXPECT_NE(p.err().find("Vidarium 正在后台运行"), std::string::npos) << p.err();
        EXPECT_FALSE(p.wait(0ms)) << "keeps serving";
    }
}

}  // namespace
}  // namespace vd
