// Loaded on demand by the platform layer; see gui_api.h.
#include <gtk/gtk.h>

#include "gui_api.h"

namespace {

bool ensureGtk() {
    static int state = -1;  // -1 unknown, 0 unavailable, 1 ready
    if (state < 0) state = gtk_init_check(nullptr, nullptr) ? 1 : 0;
    return state == 1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int vd_gui_message_box(char const* title, char const* text) {
    if (!ensureGtk()) return -1;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text);
    gtk_window_set_title(GTK_WINDOW(dialog), title);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return 0;
}

__attribute__((visibility("default"))) double vd_gui_dpi_scale() {
    if (!ensureGtk()) return -1.0;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return -1.0;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return -1.0;
    return static_cast<double>(gdk_monitor_get_scale_factor(monitor));
}

__attribute__((visibility("default"))) int vd_gui_run_window(char const*, int, int, int) {
    return 0;
}

}  // extern "C"
