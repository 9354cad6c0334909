// A file manager for tests: owns org.freedesktop.FileManager1 on the session
// bus and appends the URIs of every ShowItems call, one per line, to the
// file named by its argument. Prints "READY" once the name is owned.
#include <cstdio>
#include <fstream>
#include <string>

#include <gio/gio.h>

namespace {

// Introspection data for the one interface this process serves. It declares ShowItems with an
// array of URIs and a startup id and no reply arguments, and main registers `interfaces[0]` from
// it.
constexpr char introspection[] = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)";

// Set once from argv[1] before the main loop starts, then read by every call to onCall.
std::string logPath;

// Any method name other than ShowItems gets an UnknownMethod error. ShowItems writes its URIs to
// the log and replies with an empty result.
void onCall(GDBusConnection*, char const*, char const*, char const*, char const* method, GVariant* params,
            GDBusMethodInvocation* call, gpointer) {
    if (std::string(method) != "ShowItems") {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    GVariantIter* uris = nullptr;
    char const* startup = nullptr;
    // "&s" borrows the startup id from `params`, so it is not freed. The iterator that "as"
    // allocates is freed after the loop.
    g_variant_get(params, "(as&s)", &uris, &startup);
    std::ofstream out(logPath, std::ios::app);
    char const* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) out << uri << "\n";
    // The stream closes only when the function returns, after the reply has gone out. Flushing
    // first puts the lines in the file before the caller can see its call finish.
    out.flush();
    g_variant_iter_free(uris);
    g_dbus_method_invocation_return_value(call, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // Status 2 when there is not exactly one argument; every setup failure below returns 1.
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
    // The object is registered before the name is requested, so a caller that sees the name owned
    // can call ShowItems at once.
    if (!g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, nullptr,
                                           nullptr, &error))
        return 1;
    // READY is printed and flushed only once the name is acquired. Losing the name, or failing to
    // get it, exits with status 1.
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, char const*, gpointer) {
            std::printf("READY\n");
            std::fflush(stdout);
        },
        [](GDBusConnection*, char const*, gpointer) { std::exit(1); }, nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
