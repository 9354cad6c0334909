// A GTK module for the window tests (loaded through GTK3_MODULES): once the
// program's web view has loaded its page, it runs the scripts listed in
// VD_TEST_PAGE_SCRIPT (one per line) in the page, one after the other, and
// appends what each returned, as JSON ("undefined" for nothing), one line
// each, to the file VD_TEST_PAGE_RESULT. The page's alert() and confirm()
// so run exactly as when the page calls them itself.
#include <cstdio>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

std::vector<std::string> scripts;
size_t next = 0;
std::string resultPath;

void runNext(WebKitWebView* view);

void finished(GObject* source, GAsyncResult* result, gpointer) {
    auto* view = WEBKIT_WEB_VIEW(source);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, &error);
    std::string line = "error";
    if (value) {
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        line = json ? json : "undefined";
        g_free(json);
        g_object_unref(value);
    } else if (error) {
        g_error_free(error);
    }
    if (FILE* f = std::fopen(resultPath.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
    runNext(view);
}

void runNext(WebKitWebView* view) {
    if (next >= scripts.size()) return;
    std::string const& script = scripts[next++];
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, finished, nullptr);
}

WebKitWebView* findView(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (GTK_IS_BIN(widget))
        if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget))) return findView(child);
    return nullptr;
}

// Polls for the program's view until its page has loaded.
gboolean look(gpointer) {
    GList* windows = gtk_window_list_toplevels();
    WebKitWebView* view = nullptr;
    for (GList* w = windows; w && !view; w = w->next) view = findView(GTK_WIDGET(w->data));
    g_list_free(windows);
    if (!view || webkit_web_view_is_loading(view) || !webkit_web_view_get_uri(view)) return G_SOURCE_CONTINUE;
    runNext(view);
    return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void gtk_module_init(gint*, gchar***) {
    char const* list = g_getenv("VD_TEST_PAGE_SCRIPT");
    char const* out = g_getenv("VD_TEST_PAGE_RESULT");
    if (!list || !out) return;
    resultPath = out;
    gchar** lines = g_strsplit(list, "\n", -1);
    for (gchar** l = lines; *l; ++l)
        if (**l) scripts.emplace_back(*l);
    g_strfreev(lines);
    g_timeout_add(100, look, nullptr);
}
