// The engine's floor for the window benchmark: a program that is nothing but
// the program's own window (the same module, prepared by the same platform
// call, so the same toolkit and web view settings) showing about:blank.
//   window_bench_bare <path of libvidarium-gui.so>
#include <cstdio>

#include <dlfcn.h>

#include "platform/linux/gui_api.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <libvidarium-gui.so>\n", argv[0]);
        return 2;
    }
    vd::platform::prepareWindow();
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto run = reinterpret_cast<VdGuiRunWindow>(dlsym(module, "vd_gui_run_window"));
    if (!run) return 1;
    return run("about:blank", 0, 1280, 820) == 1 ? 0 : 1;
}
