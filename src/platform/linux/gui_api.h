// The C interface between the platform layer and the dlopen'ed GUI module.
#pragma once

extern "C" {
// 0 when the box was shown and dismissed; -1 when no display is available.
typedef int (*VdGuiMessageBox)(char const* title, char const* text);
// The display scale; a value <= 0 when no display is available.
typedef double (*VdGuiDpiScale)();
// 1 when the window ran and was closed by the user; 0 when none could be made.
// 1 after the window was closed; -1 GTK did not start, -2 no window,
// -3 no web view, 0 any other failure.
typedef int (*VdGuiRunWindow)(char const* url, int devTools, int width, int height);
// Receives the chosen folder during a call of VdGuiChooseFolder.
typedef void (*VdGuiTakePath)(void* context, char const* path);
// The desktop's folder chooser: 1 chosen (passed to `take` before the call
// returns), 0 cancelled, -1 no display, -2 a chooser is already open.
typedef int (*VdGuiChooseFolder)(char const* title, char const* start, VdGuiTakePath take, void* context);
}
