// A notification daemon for tests: owns org.freedesktop.Notifications on the
// session bus and appends the summary and body of every Notify call, as
// "summary<TAB>body", one per line, to the file named by its argument.
// Prints "READY" once the name is owned.
#include <cstdio>
#include <fstream>
#include <string>

#include <gio/gio.h>

namespace {

constexpr char introspection[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
  </interface>
</node>)";

// Set once in `main` before the loop runs, then only read by `onCall`.
std::string logPath;
// Incremented before each reply, so the first Notify gets id 1.
guint32 lastId = 0;

void onCall(GDBusConnection*, char const*, char const*, char const*, char const* method, GVariant* params,
            GDBusMethodInvocation* call, gpointer) {
    // Any method other than Notify gets the standard `UnknownMethod` error, with the method name
    // as its message.
    if (std::string(method) != "Notify") {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    char const* summary = nullptr;
    char const* body = nullptr;
    // `&s` borrows the strings from `params` without copying, so they are only valid during this
    // call.
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    // Opened in append mode for each call and flushed at once, so a test reading the file sees
    // every line as soon as its call is answered.
    std::ofstream out(logPath, std::ios::app);
    out << summary << '\t' << body << '\n';
    out.flush();
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", ++lastId));
}

}  // namespace

int main(int argc, char** argv) {
    // Exits with 2 when not given exactly one argument, the log path.
    if (argc != 2) return 2;
    logPath = argv[1];
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, &error);
    if (!node) return 1;
    static GDBusInterfaceVTable const vtable = {onCall, nullptr, nullptr, {}};
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    if (!g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, nullptr,
                                           nullptr, &error))
        return 1;
    // `READY` is printed only once the bus confirms the name. It is flushed because stdout is not
    // a terminal when a test reads it. If the name is lost or never obtained, the process exits
    // with 1 instead.
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, char const*, gpointer) {
            std::printf("READY\n");
            std::fflush(stdout);
        },
        [](GDBusConnection*, char const*, gpointer) { std::exit(1); }, nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Nothing quits this loop, so the daemon serves calls until it is killed.
    g_main_loop_run(loop);
    return 0;
}
