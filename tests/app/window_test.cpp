// The program's own window, on a private X server.
#include <signal.h>

#include <set>

#include <gtest/gtest.h>

#include "support/sandbox.h"

// Last: Xlib's macros (None, Status, …) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
            if (posix_spawnp(&pid, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ) != 0) break;
            posix_spawn_file_actions_destroy(&fa);
            pid_ = pid;
            for (int i = 0; i < 200 && !display_; ++i) {
                std::this_thread::sleep_for(25ms);
                display_ = XOpenDisplay(name_.c_str());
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
    Window search(Window root, std::string const& title) {
        Window parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(display_, root, &root, &parent, &children, &n)) return 0;
        Window found = 0;
        for (unsigned i = 0; i < n && !found; ++i) {
            char* name = nullptr;
            if (XFetchName(display_, children[i], &name) && name) {
                if (title == name) found = children[i];
                XFree(name);
            }
            if (!found) found = search(children[i], title);
        }
        if (children) XFree(children);
        return found;
    }

    std::string name_;
    pid_t pid_ = -1;
    Display* display_ = nullptr;
};

TEST(Window, ShowsThePageAndClosingEndsTheProgram) {
    XServer x;
    ASSERT_NE(x.display(), nullptr) << "Xvfb did not start";
    Sandbox box;
    Process p({"-config-dir", box / "cfg"}, box.path(),
              {"DISPLAY=" + x.name(), "HOME=" + (box / "home"), "XDG_CONFIG_HOME=" + (box / "home/.config")});
    ASSERT_GT(p.waitForPort(20s), 0) << p.err();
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
    auto status = p.wait(20s);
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
        test::writeAll(bin + "/xdg-open", "#!/bin/sh\necho \"$@\" >> \"" + (box / "opened") + "\"\n");
        test::fs::permissions(bin + "/xdg-open", test::fs::perms::owner_all);
        std::vector<std::string> env = {"PATH=" + bin + ":" + std::getenv("PATH"), "HOME=" + (box / "home")};
        if (!display.empty()) env.push_back("DISPLAY=" + display);
        Process p({"-config-dir", box / "cfg"}, box.path(), env);
        int port = p.waitForPort();
        ASSERT_GT(port, 0);
        // The stand-in creates the file before it writes the line: wait for the line.
        auto opened = [&] { return test::fs::exists(box / "opened") && test::readAll(box / "opened").ends_with('\n'); };
        for (int i = 0; i < 500 && !opened(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(test::readAll(box / "opened"), "http://127.0.0.1:" + std::to_string(port) + "/\n");
        std::this_thread::sleep_for(100ms);
        std::string const log = test::readAll(box / "cfg/vidarium.log");
        EXPECT_NE(log.find(why), std::string::npos) << log;
        EXPECT_NE(log.find("无法创建内嵌窗口（通常是没有图形显示，或这台机器缺少 WebKitGTK），改用浏览器"),
                  std::string::npos);
        EXPECT_NE(p.err().find("Vidarium 正在后台运行"), std::string::npos);
        EXPECT_NE(p.err().find("退出方式：在系统监视器中结束 vidarium 进程，或在终端里执行 pkill -x vidarium。"),
                  std::string::npos)
            << p.err();
        EXPECT_FALSE(p.wait(0ms)) << "keeps serving";
    }
}

}  // namespace
}  // namespace vd
