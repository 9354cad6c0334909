// The toolkit side of the platform layer, loaded on demand (see gui_api.h):
// error dialogs, the display scale and the program's window, a GTK window
// whose whole client area is one WebKit web view.
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gui_api.h"

namespace {

// GTK is used by one thread at a time: the window's thread once the window
// runs (others hand their work to its loop), before that whichever caller
// holds gtkMu.
std::mutex gtkMu;
GtkWindow* openWindow = nullptr;  // guarded by gtkMu; set while the window runs
bool chooserOpen = false;         // guarded by gtkMu

// Called with gtkMu held.
bool ensureGtk() {
    static int state = -1;  // -1 unknown, 0 unavailable, 1 ready
    if (state < 0) {
        // The names the desktop matches the window with (WM_CLASS on X11,
        // the application id on Wayland): those of the desktop entry.
        g_set_prgname("vidarium");
        gdk_set_program_class("Vidarium");
        state = gtk_init_check(nullptr, nullptr) ? 1 : 0;
    }
    return state == 1;
}

// The page's alert and confirm as the program's own dialogs, in its language,
// instead of WebKit's generic ones titled with the page's address. Answered
// without a nested loop: the dialog is kept until the user responds.
void answerScriptDialog(GtkDialog* box, gint response, gpointer data) {
    auto* dialog = static_cast<WebKitScriptDialog*>(data);
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
    gtk_widget_destroy(GTK_WIDGET(box));
}

gboolean showScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer window) {
    WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    bool const confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    GtkWidget* box =
        gtk_message_dialog_new(GTK_WINDOW(window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                               webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), "Vidarium");
    if (confirm) gtk_dialog_add_button(GTK_DIALOG(box), "取消", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box), "确定", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    webkit_script_dialog_ref(dialog);
    g_signal_connect(box, "response", G_CALLBACK(answerScriptDialog), dialog);
    gtk_widget_show(box);
    return TRUE;
}

// Runs the folder chooser on the calling thread, which owns GTK for the call.
int chooseFolderHere(GtkWindow* parent, char const* title, char const* start, VdGuiTakePath take, void* context) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "选择", "取消");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (start && *start && g_file_test(start, G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start);
    int rc = 0;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            take(context, path);
            g_free(path);
            rc = 1;
        }
    }
    g_object_unref(chooser);
    while (gtk_events_pending()) gtk_main_iteration();
    return rc;
}

// A chooser asked for from another thread while the window runs: done on
// the window's loop, the asking thread waiting for the answer.
struct ChooserCall {
    ChooserCall(char const* t, char const* s, VdGuiTakePath f, void* c) : title(t), start(s), take(f), context(c) {}
    char const* title;
    char const* start;
    VdGuiTakePath take;
    void* context;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
};

gboolean chooseFolderOnLoop(gpointer data) {
    auto* call = static_cast<ChooserCall*>(data);
    GtkWindow* parent = nullptr;
    {
        std::lock_guard lock(gtkMu);
        parent = openWindow;
    }
    int rc = chooseFolderHere(parent, call->title, call->start, call->take, call->context);
    {
        std::lock_guard lock(call->mu);
        call->rc = rc;
        call->done = true;
    }
    call->cv.notify_one();
    return G_SOURCE_REMOVE;
}

// The program's mark, drawn rather than shipped: a rounded tile in the accent
// colours with a play triangle over a download bar.
GdkPixbuf* drawIcon(int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    double s = size;
    double r = s * 0.22;
    cairo_new_sub_path(cr);
    cairo_arc(cr, s - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, s - r, s - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, s - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_pattern_t* grad = cairo_pattern_create_linear(0, 0, s, s);
    cairo_pattern_add_color_stop_rgb(grad, 0, 0.98, 0.45, 0.60);
    cairo_pattern_add_color_stop_rgb(grad, 1, 0.13, 0.60, 0.95);
    cairo_set_source(cr, grad);
    cairo_fill(cr);
    cairo_pattern_destroy(grad);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, s * 0.38, s * 0.24);
    cairo_line_to(cr, s * 0.72, s * 0.45);
    cairo_line_to(cr, s * 0.38, s * 0.66);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_rectangle(cr, s * 0.26, s * 0.76, s * 0.48, s * 0.07);
    cairo_fill(cr);
    cairo_destroy(cr);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
    cairo_surface_destroy(surface);
    return pixbuf;
}

// The page is one small document served from this machine, drawn by the CPU
// and changed a little at a time; the engine is set up for that rather than
// for the web, so that the window costs little memory (bench/window measures
// it; the settings the engine takes only from the environment are made by
// the platform layer before any thread starts).
GtkWidget* makeView(bool devTools) {
    // The web process is told to release caches once its own memory grows
    // past a fraction of this; a page that keeps growing (a long queue, a big
    // library) does not keep what it no longer shows.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, 256);  // MB
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    // Nothing of the page is worth keeping on disk or across runs: no HTTP
    // cache, cookie or storage files (storage the page makes lives as long
    // as the window), and only the smallest memory caches.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                    "memory-pressure-settings", pressure, nullptr));
    g_object_unref(data);
    webkit_memory_pressure_settings_free(pressure);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    WebKitSettings* settings = webkit_settings_new();
    // Drawn by the CPU without compositing: no GL in either process and no
    // layer backing stores, for a page of text and a few boxes.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
    // What the page never uses.
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_fullscreen(settings, FALSE);
    webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
    // One page, never navigated away from: nothing to keep for going back.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, devTools ? TRUE : FALSE);

    auto* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(context);
    return view;
}

gboolean suppressContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
}

gboolean focusWebView(GtkWidget*, GdkEvent*, gpointer view) {
    gtk_widget_grab_focus(GTK_WIDGET(view));
    return FALSE;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int vd_gui_message_box(char const* title, char const* text) {
    std::lock_guard lock(gtkMu);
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
    std::lock_guard lock(gtkMu);
    if (!ensureGtk()) return -1.0;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return -1.0;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return -1.0;
    return static_cast<double>(gdk_monitor_get_scale_factor(monitor));
}

// The window's title is the page's (it shows the queue's progress), or the
// program's name while the page has none.
static void followPageTitle(WebKitWebView* view, GParamSpec*, gpointer window) {
    char const* title = webkit_web_view_get_title(view);
    gtk_window_set_title(GTK_WINDOW(window), title && *title ? title : "Vidarium");
}

// width and height are logical pixels; GTK applies the display scale.
__attribute__((visibility("default"))) int vd_gui_run_window(char const* url, int devTools, int width, int height) {
    try {
        std::unique_lock lock(gtkMu);
        if (!ensureGtk()) return -1;
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (!window) return -2;
        gtk_window_set_title(GTK_WINDOW(window), "Vidarium");
        gtk_window_set_default_size(GTK_WINDOW(window), width, height);
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        if (GdkPixbuf* icon = drawIcon(128)) {
            gtk_window_set_icon(GTK_WINDOW(window), icon);
            g_object_unref(icon);
        }

        GtkWidget* view = makeView(devTools != 0);
        if (!view) {
            gtk_widget_destroy(window);
            return -3;
        }
        if (!devTools) g_signal_connect(view, "context-menu", G_CALLBACK(suppressContextMenu), nullptr);
        gtk_container_add(GTK_CONTAINER(window), view);
        g_signal_connect(window, "focus-in-event", G_CALLBACK(focusWebView), view);
        g_signal_connect(view, "notify::title", G_CALLBACK(followPageTitle), window);
        g_signal_connect(view, "script-dialog", G_CALLBACK(showScriptDialog), window);
        g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
        gtk_widget_show_all(window);
        gtk_widget_grab_focus(view);
        openWindow = GTK_WINDOW(window);
        lock.unlock();
        gtk_main();
        return 1;
    } catch (...) {
        return 0;
    }
}

__attribute__((visibility("default"))) int vd_gui_choose_folder(char const* title, char const* start,
                                                                VdGuiTakePath take, void* context) {
    std::unique_lock lock(gtkMu);
    if (chooserOpen) return -2;
    if (!openWindow) {
        if (!ensureGtk()) return -1;
        chooserOpen = true;
        int rc = chooseFolderHere(nullptr, title, start, take, context);
        chooserOpen = false;
        return rc;
    }
    chooserOpen = true;
    lock.unlock();
    ChooserCall call(title, start, take, context);
    g_idle_add(chooseFolderOnLoop, &call);
    {
        std::unique_lock wait(call.mu);
        call.cv.wait(wait, [&] { return call.done; });
    }
    lock.lock();
    chooserOpen = false;
    return call.rc;
}

}  // extern "C"
