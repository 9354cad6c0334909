#include "core/core.h"

#include "settings/settings.h"

namespace vd {

Core::Core(CoreOptions const& options)
    : settings(options.configDir),
      service(net, options.serviceBase, [this] { return settings.loginCookie(); }),
      update(net),
      queue(TaskDeps{&service, &library}) {}

void Core::checkUpdate() {
    update.check(settings.settings().effectiveUpdateURL());
}

}  // namespace vd
