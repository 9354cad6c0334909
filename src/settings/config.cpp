/*
 * Loads, checks, applies and saves the program's settings, held in a Settings object whose fields
 * are read and written under stateMu_, while writerMu_ lets only one of applySettings and
 * applyCookie run at a time. loadConfig reads config.json from the settings folder and falls back
 * to defaults for a file that is missing, malformed or out of bounds. It then restores the proxy
 * password and, when remembered, the login cookie and its token. applySettings checks a
 * SettingsChange in full before it makes folders or changes state, merges the present fields into
 * a copy of the current Config, publishes it, and then writes the encrypted secrets and
 * config.json.
 */
#include <algorithm>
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

// Joins the parts as filesystem paths and passes the joined text through cleanFolderPath, so every
// folder path built here has the same cleaned form.
std::string joinClean(std::string_view a, std::string_view b) {
    return cleanFolderPath(textOf(pathOf(a) / pathOf(b)));
}

}  // namespace

// Config alone also reads TestCaFile; the SettingsChange overload below does not, so a decoded
// change never carries that key.
Result<void> decodeFields(json::ObjectReader& r, Config& c) {
    eachConfigField(c, [&](char const* key, auto& field) { r.field(key, field); });
    r.field(testCaFileKey, c.TestCaFile);
    return r.result();
}

Result<void> decodeFields(json::ObjectReader& r, SettingsChange& c) {
    eachConfigField(c, [&](char const* key, auto& field) { r.field(key, field); });
    return r.result();
}

// Only ASCII letters, digits and '-' are allowed, with at least one and at most
// maxSubtitleLangBytes bytes: "zh-Hans" passes, "zh_CN" fails on the underscore, and any non-ASCII
// byte fails.
bool validSubtitleLang(std::string_view lan) {
    return !lan.empty() && lan.size() <= maxSubtitleLangBytes && std::all_of(lan.begin(), lan.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

namespace {

// The side files' settings of a change, checked against their bounds.
Result<void> checkSideFiles(SettingsChange const& c) {
    // Only fields present in the change are checked; an absent field means unchanged and always
    // passes.
    if (c.SubtitleLangs) {
        if (c.SubtitleLangs->empty()) return fail("至少要有一种字幕语言");
        if (c.SubtitleLangs->size() > maxSubtitleLangs)
            return fail("字幕语言最多 " + std::to_string(maxSubtitleLangs) + " 种");
        // Duplicates are compared ignoring ASCII case, so "en-US" after "en-us" is refused.
        std::vector<std::string> seen;
        for (auto const& lan : *c.SubtitleLangs) {
            if (!validSubtitleLang(lan))
                return fail("字幕语言无效: " + lan + "（只能用字母、数字和连字符，最多 " +
                            std::to_string(maxSubtitleLangBytes) + " 个字符）");
            for (auto const& s : seen)
                if (equalFoldAscii(s, lan)) return fail("字幕语言重复: " + lan);
            seen.push_back(lan);
        }
    }
    if (c.DanmakuFormats) {
        if (c.DanmakuFormats->empty()) return fail("至少选一种弹幕格式");
        // Each entry must be exactly "xml" or "ass" (case-sensitive) and must not repeat an
        // earlier entry.
        for (std::size_t i = 0; i < c.DanmakuFormats->size(); ++i) {
            std::string const& f = (*c.DanmakuFormats)[i];
            if (f != "xml" && f != "ass") return fail("不认识的弹幕格式: " + f + "（可选 xml、ass）");
            for (std::size_t j = 0; j < i; ++j)
                if ((*c.DanmakuFormats)[j] == f) return fail("弹幕格式重复: " + f);
        }
    }
    // Both bounds are inclusive, and an absent value passes.
    auto within = [](std::optional<double> const& v, double lo, double hi) { return !v || (*v >= lo && *v <= hi); };
    if (!within(c.DanmakuScrollTime, minScrollTime, maxScrollTime)) return fail("滚动弹幕的时间要在 2 到 30 秒之间");
    if (!within(c.DanmakuFixedTime, minFixedTime, maxFixedTime)) return fail("顶部和底部弹幕的时间要在 1 到 20 秒之间");
    if (!within(c.DanmakuOpacity, minDanmakuOpacity, 1)) return fail("弹幕的不透明度要在 0.1 到 1 之间");
    if (c.DanmakuOverflow && *c.DanmakuOverflow != "drop" && *c.DanmakuOverflow != "wait")
        return fail("不认识的弹幕溢出方式: " + *c.DanmakuOverflow + "（可选 drop、wait）");
    return {};
}

// A hand-edited config.json brought back within the side files' bounds:
// what a change would refuse falls back to its default.
void clampSideFiles(Config& c) {
    // Each field is checked alone in a change that holds only that field, so one bad value falls
    // back to the default-constructed Config's value and leaves the other fields as they are.
    Config const d;
    if (!checkSideFiles({.SubtitleLangs = c.SubtitleLangs})) c.SubtitleLangs = d.SubtitleLangs;
    if (!checkSideFiles({.DanmakuFormats = c.DanmakuFormats})) c.DanmakuFormats = d.DanmakuFormats;
    if (!checkSideFiles({.DanmakuScrollTime = c.DanmakuScrollTime})) c.DanmakuScrollTime = d.DanmakuScrollTime;
    if (!checkSideFiles({.DanmakuFixedTime = c.DanmakuFixedTime})) c.DanmakuFixedTime = d.DanmakuFixedTime;
    if (!checkSideFiles({.DanmakuOpacity = c.DanmakuOpacity})) c.DanmakuOpacity = d.DanmakuOpacity;
    if (!checkSideFiles({.DanmakuOverflow = c.DanmakuOverflow})) c.DanmakuOverflow = d.DanmakuOverflow;
}

// Falls back to the current folder when the platform reports no user config folder.
std::string userConfigFolder() {
    std::string base = platform::userConfigDir();
    if (base.empty()) base = ".";
    return joinClean(base, "Vidarium");
}

}  // namespace

// An empty dir selects the per-user folder. root_ starts at the default download folder until
// loadConfig replaces it.
Settings::Settings(std::string dir) : dir_(dir.empty() ? userConfigFolder() : std::move(dir)), root_(defaultRoot()) {}

std::string Settings::configPath() const {
    return joinClean(dir_, "config.json");
}

std::string defaultRoot() {
    std::string downloads = platform::userDownloadsDir();
    // With no known downloads folder the root is relative to the current folder.
    if (downloads.empty()) return joinClean(".", "Downloads/Vidarium");
    return joinClean(downloads, "Vidarium");
}

void Settings::loadConfig() {
    Config cfg;
    // Preset so that a missing or rejected file still leaves a usable root.
    cfg.RootDir = defaultRoot();
    if (auto data = platform::readFile(configPath())) {
        // A file that is not one settings object and nothing else (text after
        // it included) is ignored as a whole.
        if (auto decoded = json::decodeWhole<Config>(stripBOM(*data))) cfg = std::move(*decoded);
    }
    // Covers a file that decodes but has RootDir set to an empty string.
    if (cfg.RootDir.empty()) cfg.RootDir = defaultRoot();
    clampSideFiles(cfg);
    // A proxy the file names is taken only as the settings would have
    // written it. The log names why, never the text: it may hold a password.
    std::string proxyPassword;
    // An invalid address is cleared, so the system proxy settings apply. A valid one is rewritten
    // in its stored() form, and a password is looked up in proxy.bin only when the proxy names a
    // user.
    if (auto proxy = parseProxy(cfg.Proxy); !proxy) {
        logf("[设置] config.json 里的代理地址无效，改用系统的代理设置: {}", proxy.error().text());
        cfg.Proxy.clear();
    } else {
        if (!proxy->password.empty()) logf("[设置] 没有采用 config.json 里的代理密码：它只加密保存在 proxy.bin 里");
        cfg.Proxy = proxy->stored();
        if (!proxy->user.empty()) proxyPassword = loadProxyPassword(cfg.Proxy);
    }
    {
        // The config, root and proxy password are published under one lock, so a reader never sees
        // a mix of old and new values.
        std::lock_guard lock(stateMu_);
        current_ = cfg;
        root_ = cfg.RootDir;
        proxyPassword_ = std::move(proxyPassword);
    }
    if (cfg.RememberCookie) {
        // The token is restored only after a non-empty cookie, so a token is never kept in memory
        // without its login.
        if (auto restored = loadCookieEncrypted(); restored && !restored->empty()) {
            setLoginCookie(std::move(*restored));
            if (auto token = unsealedToken(); !token.empty()) {
                std::lock_guard lock(stateMu_);
                token_ = std::move(token);
            }
        }
    }
}

// Writes pretty-printed JSON with an indent of 2; TestCaFile is written only when set.
std::string encodeConfig(Config const& c) {
    json::Value v = json::Value::object();
    // An absent address is written as null: absent and empty mean different things.
    eachConfigField(c, [&](char const* key, auto const& field) { v[key] = json::valueOf(field); });
    if (!c.TestCaFile.empty()) v[testCaFileKey] = c.TestCaFile;
    return json::encode(v, 2);
}

Result<void> Settings::saveConfig() {
    std::string path = configPath();
    // Encodes a snapshot taken under the lock; the folder is created and the file written without
    // holding it.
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

// root_ is copied under the lock and cleaned after the lock is released.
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

// Returns warning text on partial success, empty text on full success, and an error when the
// change is refused or config.json cannot be written.
Result<std::string> Settings::applySettings(SettingsChange const& change) {
    std::lock_guard lock(writerMu_);
    VD_TRY(checkSideFiles(change));
    // Refused before anything is made or changed.
    std::optional<vd::Proxy> proxy;
    if (change.Proxy) {
        // proxyFromText calls proxy(), which takes stateMu_; only writerMu_ is held here, so this
        // does not deadlock.
        VD_TRY_ASSIGN(typed, proxyFromText(*change.Proxy));
        proxy = std::move(typed);
    }
    // A copy of the current settings; only fields present in the change overwrite it.
    Config cfg = settings();
    if (change.RootDir) {
        // The root is trimmed, must be absolute and is created on disk. For example, " D:\Videos "
        // becomes "D:\Videos".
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
    if (change.SubtitleLangs) cfg.SubtitleLangs = *change.SubtitleLangs;
    if (change.SubtitleAI) cfg.SubtitleAI = *change.SubtitleAI;
    if (change.DanmakuFormats) cfg.DanmakuFormats = *change.DanmakuFormats;
    if (change.DanmakuScrollTime) cfg.DanmakuScrollTime = *change.DanmakuScrollTime;
    if (change.DanmakuFixedTime) cfg.DanmakuFixedTime = *change.DanmakuFixedTime;
    if (change.DanmakuOpacity) cfg.DanmakuOpacity = *change.DanmakuOpacity;
    if (change.DanmakuOverflow) cfg.DanmakuOverflow = *change.DanmakuOverflow;
    if (change.EmbedTags) cfg.EmbedTags = *change.EmbedTags;
    if (change.WriteNfo) cfg.WriteNfo = *change.WriteNfo;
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
    // Turning remembering on seals the current cookie, which also seals its token. Turning it off
    // removes both cookie.bin and refresh.bin.
    if (change.RememberCookie) {
        std::string c = loginCookie();
        if (*change.RememberCookie && !c.empty()) {
            if (auto saved = persistCookie(c); !saved) {
                (void)saveConfig();
                std::string const failed = "设置已保存，但凭证加密失败: " + saved.error().text();
                // Both warnings are joined by a line break when the proxy password also failed.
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
    // The stored address never carries the password; the in-memory password is added back after
    // parsing.
    auto parsed = parseProxy(current_.Proxy);
    // current_.Proxy is always a text the parse made.
    if (!parsed) return {};
    parsed->password = proxyPassword_;
    return *parsed;
}

Result<vd::Proxy> Settings::proxyFromText(std::string_view text) const {
    VD_TRY_ASSIGN(typed, parseProxy(text));
    // A form that shows the masked placeholder can be sent back unchanged: the placeholder is
    // swapped for the real password only when the proxy is the same account and a password is
    // known.
    if (typed.password == maskedPassword) {
        vd::Proxy const now = proxy();
        if (now.sameAccount(typed) && !now.password.empty()) typed.password = now.password;
    }
    return typed;
}

// Returns warning text when the cookie works for this run but could not be saved encrypted;
// otherwise it returns empty text.
std::string Settings::applyCookie(std::string_view pasted) {
    std::lock_guard lock(writerMu_);
    std::string c = normalizeCookie(pasted);
    setLoginCookie(c);
    // A pasted cookie comes without the token of whatever login was in force.
    {
        std::lock_guard state(stateMu_);
        // Cleared so that a refresh token from an earlier login is never used to renew the pasted
        // one.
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
