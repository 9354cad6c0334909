#include <filesystem>
#include <memory>
#include <mutex>

#include "common/log.h"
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
    r.field(testCaFileKey, c.TestCaFile);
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
    // A proxy the file names is taken only as the settings would have
    // written it. The log names why, never the text: it may hold a password.
    std::string proxyPassword;
    if (auto proxy = parseProxy(cfg.Proxy); !proxy) {
        logf("[设置] config.json 里的代理地址无效，改用系统的代理设置: {}", proxy.error().text());
        cfg.Proxy.clear();
    } else {
        if (!proxy->password.empty()) logf("[设置] 没有采用 config.json 里的代理密码：它只加密保存在 proxy.bin 里");
        cfg.Proxy = proxy->stored();
        if (!proxy->user.empty()) proxyPassword = loadProxyPassword(cfg.Proxy);
    }
    {
        std::lock_guard lock(stateMu_);
        current_ = cfg;
        root_ = cfg.RootDir;
        proxyPassword_ = std::move(proxyPassword);
    }
    if (cfg.RememberCookie) {
        if (auto restored = loadCookieEncrypted(); restored && !restored->empty()) setLoginCookie(std::move(*restored));
    }
}

std::string encodeConfig(Config const& c) {
    json::Value v = json::Value::object();
    // An absent address is written as null: absent and empty mean different things.
    eachConfigField(c, [&](char const* key, auto const& field) { v[key] = json::valueOf(field); });
    if (!c.TestCaFile.empty()) v[testCaFileKey] = c.TestCaFile;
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
    // Refused before anything is made or changed.
    std::optional<vd::Proxy> proxy;
    if (change.Proxy) {
        VD_TRY_ASSIGN(typed, proxyFromText(*change.Proxy));
        proxy = std::move(typed);
    }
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
    if (proxy) cfg.Proxy = proxy->stored();
    {
        std::lock_guard state(stateMu_);
        current_ = cfg;
        if (proxy) proxyPassword_ = proxy->password;
    }
    std::string warning;
    if (proxy) {
        // Without a keyring the password still works for this run; it is
        // never written in clear.
        if (auto saved = persistProxyPassword(*proxy); !saved)
            warning = "设置已保存，但代理密码加密失败（只在本次运行中使用）: " + saved.error().text();
    }
    if (change.RememberCookie) {
        std::string c = loginCookie();
        if (*change.RememberCookie && !c.empty()) {
            if (auto saved = persistCookie(c); !saved) {
                (void)saveConfig();
                std::string const failed = "设置已保存，但凭证加密失败: " + saved.error().text();
                return warning.empty() ? failed : warning + "\n" + failed;
            }
        } else if (!*change.RememberCookie) {
            (void)clearCookieFile();
        }
    }
    if (auto saved = saveConfig(); !saved) return fail("保存配置失败", saved.error());
    return warning;
}

vd::Proxy Settings::proxy() const {
    std::lock_guard lock(stateMu_);
    auto parsed = parseProxy(current_.Proxy);
    // current_.Proxy is always a text the parse made.
    if (!parsed) return {};
    parsed->password = proxyPassword_;
    return *parsed;
}

Result<vd::Proxy> Settings::proxyFromText(std::string_view text) const {
    VD_TRY_ASSIGN(typed, parseProxy(text));
    if (typed.password == maskedPassword) {
        vd::Proxy const now = proxy();
        if (now.sameAccount(typed) && !now.password.empty()) typed.password = now.password;
    }
    return typed;
}

std::string Settings::applyCookie(std::string_view pasted) {
    std::lock_guard lock(writerMu_);
    std::string c = normalizeCookie(pasted);
    setLoginCookie(c);
    if (c.empty()) {
        (void)persistCookie({});
        return {};
    }
    if (auto saved = persistCookie(c); !saved) return "Cookie 已生效，但加密保存失败: " + saved.error().text();
    return {};
}

}  // namespace vd
