#include "core/core.h"

#include <fmt/format.h>

#include "common/log.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace vd {

Core::Core(CoreOptions const& options)
    : settings(options.configDir),
      service(net, options.serviceBase, [this] { return settings.loginCookie(); }),
      update(net),
      queue(TaskDeps{&service, &library, [this](int saved, int failed) { queueFinished(saved, failed); }}) {}

void Core::queueFinished(int saved, int failed) {
    if (!settings.settings().NotifyDone) return;
    std::string text = fmt::format("已保存 {} 个", saved);
    if (failed > 0) text += fmt::format("，失败 {} 个", failed);
    // Nobody to tell is not a fault: the queue view says the same.
    if (auto shown = platform::notify("下载队列已完成", text); !shown)
        logf("[队列] 无法发出桌面通知: {}", shown.error().text());
}

void Core::checkUpdate() {
    update.check(settings.settings().effectiveUpdateURL());
}

}  // namespace vd
