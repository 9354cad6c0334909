#include "core/core.h"

#include "settings/settings.h"

namespace vd {

Core::Core(CoreOptions const& options)
    : service(net, options.serviceBase, [] { return loginCookie(); }),
      update(net),
      queue(TaskDeps{&service, &library}) {}

void Core::checkUpdate() {
    update.check(settings().effectiveUpdateURL());
}

}  // namespace vd
