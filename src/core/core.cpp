#include "core/core.h"

#include <fmt/format.h>

#include "common/log.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace vd {
namespace {

// Where logging in meets the settings: the cookie in force, and a new one
// put in force (and remembered or not) exactly as a pasted one is.
LoginCookieStore loginCookieStore(Settings& settings) {
    return {[&settings] { return settings.loginCookie(); },
            [&settings](std::string const& cookie) { return settings.applyCookie(cookie); }};
}

}  // namespace

Core::Core(CoreOptions const& options)
    : settings(options.configDir),
      service(net, options.serviceBase, [this] { return settings.loginCookie(); }),
      update(net),
      queue(TaskDeps{&service, &library, [this](int saved, int failed) { queueFinished(saved, failed); }}),
      chooseFolder(platform::chooseFolder),
      login(service, loginCookieStore(settings)) {}

std::shared_ptr<std::atomic<bool>> ParseCancels::begin(std::string const& key) {
    if (key.empty() || key.size() > maxKeyBytes) return std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    if (auto it = flags_.find(key); it != flags_.end()) return it->second;  // called off before it began
    if (flags_.size() >= maxKeys && !makeRoom()) return std::make_shared<std::atomic<bool>>(false);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    flags_.emplace(key, flag);
    return flag;
}

void ParseCancels::end(std::string const& key, std::shared_ptr<std::atomic<bool>> const& flag) {
    std::lock_guard lock(mu_);
    // Only the entry this parse used: a later parse may have taken the key.
    if (auto it = flags_.find(key); it != flags_.end() && it->second == flag) flags_.erase(it);
}

void ParseCancels::cancel(std::string const& key) {
    if (key.empty() || key.size() > maxKeyBytes) return;
    std::lock_guard lock(mu_);
    auto it = flags_.find(key);
    if (it == flags_.end()) {
        if (flags_.size() >= maxKeys && !makeRoom()) return;
        it = flags_.emplace(key, std::make_shared<std::atomic<bool>>(false)).first;
    }
    it->second->store(true);
}

bool ParseCancels::makeRoom() {
    std::erase_if(flags_, [](auto const& entry) { return entry.second.use_count() == 1; });
    return flags_.size() < maxKeys;
}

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
