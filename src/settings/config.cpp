#include <filesystem>
#include <memory>
#include <mutex>

#include "common/paths.h"
#include "common/strings.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace vd {
namespace fs = std::filesystem;

namespace {

std::string joinClean(std::string_view a, std::string_view b) {
    return cleanFolderPath(textOf(pathOf(a) / pathOf(b)));
}

}  // namespace

Result<void> decodeFields(json::ObjectReader& r, Config& c) {
    eachConfigField(c, [&](char const* key, auto& field) { r.field(key, field); });
    return r.result();
}

Result<void> decodeFields(json::ObjectReader& r, SettingsChange& c) {
    eachConfigField(c, [&](char const* key, auto& field) { r.field(key, field); });
    return r.result();
}

namespace {

std::string userConfigFolder() {
    std::string base = platform::userConfigDir();
    if (base.empty()) base = ".";
    return joinClean(base, "Vidarium");
}

}  // namespace

Settings::Settings(std::string dir) : dir_(dir.empty() ? userConfigFolder() : std::move(dir)), root_(defaultRoot()) {}

std::string Settings::configPath() const {
    return joinClean(dir_, "config.json");
}

std::string defaultRoot() {
    std::string downloads = platform::userDownloadsDir();
    if (downloads.empty()) return joinClean(".", "Downloads/Vidarium");
    return joinClean(downloads, "Vidarium");
}

void Settings::loadConfig() {
    Config cfg;
    cfg.RootDir = defaultRoot();
    if (auto data = platform::readFile(configPath())) {
        // A file that is not one settings object and nothing else (text after
        // it included) is ignored as a whole.
        if (auto decoded = json::decodeWhole<Config>(stripBOM(*data))) cfg = std::move(*decoded);
    }
    if (cfg.RootDir.empty()) cfg.RootDir = defaultRoot();
    {
        std::lock_guard lock(stateMu_);
        current_ = cfg;
        root_ = cfg.RootDir;
    }
    if (cfg.RememberCookie) {
        if (auto restored = loadCookieEncrypted(); restored && !restored->empty()) {
            setLoginCookie(std::move(*restored));
            if (auto token = unsealedToken(); !token.empty()) {
                std::lock_guard lock(stateMu_);
                token_ = std::move(token);
            }
        }
    }
}

std::string encodeConfig(Config const& c) {
    json::Value v = json::Value::object();
    // An absent address is written as null: absent and empty mean different things.
    eachConfigField(c, [&](char const* key, auto const& field) { v[key] = json::valueOf(field); });
    return json::encode(v, 2);
}

Result<void> Settings::saveConfig() {
    std::string path = configPath();
    std::string data = encodeConfig(settings());
    if (auto dir = textOf(pathOf(path).parent_path()); !dir.empty()) {
        if (auto r = platform::makeDirs(dir); !r) return r;
    }
    return platform::writeFileReplacing(
        path, std::span(reinterpret_cast<std::uint8_t const*>(data.data()), data.size()), 0600);
}

Config Settings::settings() const {
    std::lock_guard lock(stateMu_);
    return current_;
}

void Settings::setSettings(Config c) {
    std::lock_guard lock(stateMu_);
    current_ = std::move(c);
}

std::string Settings::downloadRoot() const {
    std::string typed;
    {
        std::lock_guard lock(stateMu_);
        typed = root_;
    }
    return cleanFolderPath(typed);
}

void Settings::setDownloadRoot(std::string r) {
    std::lock_guard lock(stateMu_);
    root_ = std::move(r);
}

std::string Settings::loginCookie() const {
    std::lock_guard lock(stateMu_);
    return cookie_;
}

void Settings::setLoginCookie(std::string c) {
    std::lock_guard lock(stateMu_);
    cookie_ = std::move(c);
}

Result<std::string> Settings::applySettings(SettingsChange const& change) {
    std::lock_guard lock(writerMu_);
    Config cfg = settings();
    if (change.RootDir) {
        std::string r = trimSpace(*change.RootDir);
        if (r.empty()) return fail("保存目录不能为空");
        // A relative folder would be made under whatever folder the program
        // happened to be started from, and the files would be hard to find.
        if (!pathOf(r).is_absolute()) return fail(relativeRootText + r);
        if (auto made = platform::makeDirs(r); !made) return fail("无法创建该目录", made.error());
        cfg.RootDir = r;
        setDownloadRoot(r);
    }
    if (change.UpdateURL) cfg.UpdateURL = trimSpace(*change.UpdateURL);
    if (change.RememberCookie) cfg.RememberCookie = *change.RememberCookie;
    if (change.NotifyDone) cfg.NotifyDone = *change.NotifyDone;
    if (change.CodecOrder) cfg.CodecOrder = *change.CodecOrder;
    if (change.AudioPreference) cfg.AudioPreference = *change.AudioPreference;
    if (change.MaxSpeed) {
        if (*change.MaxSpeed < 0) return fail("限速不能为负");
        cfg.MaxSpeed = *change.MaxSpeed;
    }
    if (change.RefreshKey) cfg.RefreshKey = trimSpace(*change.RefreshKey);
    if (change.NameTemplate) cfg.NameTemplate = trimSpace(*change.NameTemplate);
    if (change.ListFolders) cfg.ListFolders = *change.ListFolders;
    setSettings(cfg);
    if (change.RememberCookie) {
        std::string c = loginCookie();
        if (*change.RememberCookie && !c.empty()) {
            if (auto saved = persistCookie(c); !saved) {
                (void)saveConfig();
                return "设置已保存，但凭证加密失败: " + saved.error().text();
            }
        } else if (!*change.RememberCookie) {
            (void)clearCookieFile();
        }
    }
    if (auto saved = saveConfig(); !saved) return fail("保存配置失败", saved.error());
    return std::string();
}

std::string Settings::applyCookie(std::string_view pasted) {
    std::lock_guard lock(writerMu_);
    std::string c = normalizeCookie(pasted);
    setLoginCookie(c);
    // A pasted cookie comes without the token of whatever login was in force.
    {
        std::lock_guard state(stateMu_);
        token_.clear();
    }
    if (c.empty()) {
        (void)persistCookie({});
        return {};
    }
    if (auto saved = persistCookie(c); !saved) return "Cookie 已生效，但加密保存失败: " + saved.error().text();
    return {};
}

}  // namespace vd
