#include "core/core.h"

#include "settings/settings.h"

namespace vd {
namespace {

// Where logging in meets the settings: the cookie in force, and a new one
// put in force (and remembered or not) exactly as a pasted one is.
LoginCookieStore loginCookieStore() {
    return {[] { return loginCookie(); }, [](std::string const& cookie) { return applyCookie(cookie); }};
}

}  // namespace

Core::Core(CoreOptions const& options)
    : service(net, options.serviceBase, [] { return loginCookie(); }),
      update(net),
      queue(TaskDeps{&service, &library}),
      login(service, loginCookieStore()) {}

void Core::checkUpdate() {
    update.check(settings().effectiveUpdateURL());
}

}  // namespace vd
