// The settings record and its file, the configuration folder, the download
// root and the login cookie. Values shared between threads are replaced as
// whole values under one lock, so a reader sees the old or the new value,
// never half of one.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/proxy.h"

namespace vd {

struct Config {
    std::string RootDir;
    // As typed: absent for the default endpoint, blank to turn the check off.
    std::optional<std::string> UpdateURL;
    bool RememberCookie = false;
    bool NotifyDone = true;  // a desktop notification when the queue has finished
    // Codec families in the order preferred ("avc", "hevc", "av1"); empty:
    // each tier's stream of the highest bandwidth.
    std::vector<std::string> CodecOrder;
    std::string AudioPreference = "aac";  // "aac" or "best"
    std::int64_t MaxSpeed = 0;            // bytes per second a download may take; 0: no limit
    // The public key the login's renewal is sealed with, as the "n" of a
    // JWK (base64url); empty: the service's published one. For tests.
    std::string RefreshKey;
    // How downloaded files are named ("{ordinal} {title}"…); empty: the
    // plain names. Checked by the core before it is taken.
    std::string NameTemplate;
    // The files of a list go into a folder named after the list.
    bool ListFolders = true;

    // The files beside a video. Subtitles in these languages, each as
    // "<stem>.<lan>.srt", the first found also as "<stem>.srt"; the
    // service's AI-made ones ("ai-…") only while SubtitleAI is on.
    std::vector<std::string> SubtitleLangs{"zh-Hans", "zh-CN", "zh-Hant", "ai-zh", "en"};
    bool SubtitleAI = true;
    // The comments as "xml" (the service's file) and/or "ass" (drawn by players).
    std::vector<std::string> DanmakuFormats{"xml"};
    double DanmakuScrollTime = 8;          // seconds a scrolling comment takes to cross
    double DanmakuFixedTime = 4;           // seconds a top or bottom comment stays
    double DanmakuOpacity = 0.8;           // 0.1 … 1
    std::string DanmakuOverflow = "drop";  // a comment without room: "drop", or "wait" for room
    bool EmbedTags = true;                 // title, uploader, date, cover, chapters inside the MP4
    bool WriteNfo = false;                 // an .nfo for media libraries
    // Proxy::stored(): "" for the system's proxy, "none", or the address
    // with its user and without its password (which is kept encrypted in
    // proxy.bin).
    std::string Proxy;
    // Certificates (a PEM file) the program trusts beside the system's,
    // for the tests' fake service that serves HTTPS with its own. Read from
    // config.json only (the settings endpoint cannot set it) and honoured
    // only with -service-base, so that no config file can make the real
    // service's hosts trust another authority.
    std::string TestCaFile;
};

// The keys of config.json, which the settings endpoint takes too, in the
// file's order, for reading and writing alike.
template <typename C, typename F>
void eachConfigField(C& c, F&& f) {
    f("rootDir", c.RootDir);
    f("updateUrl", c.UpdateURL);
    f("rememberCookie", c.RememberCookie);
    f("notifyDone", c.NotifyDone);
    f("codecOrder", c.CodecOrder);
    f("audioPreference", c.AudioPreference);
    f("maxSpeed", c.MaxSpeed);
    f("refreshKey", c.RefreshKey);
    f("nameTemplate", c.NameTemplate);
    f("listFolders", c.ListFolders);
    f("subtitleLangs", c.SubtitleLangs);
    f("subtitleAI", c.SubtitleAI);
    f("danmakuFormats", c.DanmakuFormats);
    f("danmakuScrollTime", c.DanmakuScrollTime);
    f("danmakuFixedTime", c.DanmakuFixedTime);
    f("danmakuOpacity", c.DanmakuOpacity);
    f("danmakuOverflow", c.DanmakuOverflow);
    f("embedTags", c.EmbedTags);
    f("writeNfo", c.WriteNfo);
    f("proxy", c.Proxy);
}

// The bounds of the side files' settings, which a change must keep and a
// hand-edited config.json is brought back into.
inline constexpr std::size_t maxSubtitleLangs = 16;
// A language becomes part of a file name: letters, digits and "-" only.
inline constexpr std::size_t maxSubtitleLangBytes = 11;
inline constexpr double minScrollTime = 2, maxScrollTime = 30;
inline constexpr double minFixedTime = 1, maxFixedTime = 20;
inline constexpr double minDanmakuOpacity = 0.1;

// Whether `lan` can name a subtitle language (and so a part of a file name).
[[nodiscard]] bool validSubtitleLang(std::string_view lan);

// The key of Config::TestCaFile in config.json, written only when set.
inline constexpr char testCaFileKey[] = "testCaFile";

[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, Config& c);

[[nodiscard]] std::string defaultRoot();

// The serialised form of config.json.
[[nodiscard]] std::string encodeConfig(Config const& c);

// The trimmed paste with "SESSDATA=" put in front of a bare value; empty
// when the paste was blank (a logout).
[[nodiscard]] std::string normalizeCookie(std::string_view pasted);

// The refusal of a download root that is not a whole path.
inline constexpr char relativeRootText[] = "保存目录必须是完整路径（相对路径和「~」会落到程序启动时所在的文件夹里）: ";

// A change of settings asked for by the user; absent fields stay. The
// empty braces let a designated initializer name only the fields it changes
// (GCC warns of every field left out that has no initializer of its own).
struct SettingsChange {
    std::optional<std::string> RootDir;
    std::optional<std::string> UpdateURL;
    std::optional<bool> RememberCookie;
    std::optional<bool> NotifyDone;
    std::optional<std::vector<std::string>> CodecOrder;
    std::optional<std::string> AudioPreference;
    std::optional<std::int64_t> MaxSpeed;
    std::optional<std::string> RefreshKey;
    std::optional<std::string> NameTemplate;
    std::optional<bool> ListFolders;
    std::optional<std::vector<std::string>> SubtitleLangs;
    std::optional<bool> SubtitleAI;
    std::optional<std::vector<std::string>> DanmakuFormats;
    std::optional<double> DanmakuScrollTime;
    std::optional<double> DanmakuFixedTime;
    std::optional<double> DanmakuOpacity;
    std::optional<std::string> DanmakuOverflow;
    std::optional<bool> EmbedTags;
    std::optional<bool> WriteNfo;
    // As typed, password and all (parseProxy); "***" as the password keeps
    // the one stored for the same proxy and user.
    std::optional<std::string> Proxy;
};

[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, SettingsChange& c);

// The program's settings, download root and login cookie, with the files
// they are kept in. One instance per running program (tests make their own),
// its configuration folder fixed when it is made.
class Settings {
public:
    // `dir` empty: the user's configuration folder.
    explicit Settings(std::string dir = {});
    Settings(Settings const&) = delete;
    Settings& operator=(Settings const&) = delete;

    [[nodiscard]] std::string const& configDir() const { return dir_; }
    [[nodiscard]] std::string configPath() const;
    [[nodiscard]] std::string cookieFilePath() const;

    // Loads config.json (or the defaults) and restores the remembered cookie.
    void loadConfig();
    [[nodiscard]] Result<void> saveConfig();

    [[nodiscard]] Config settings() const;
    void setSettings(Config c);
    // The root as typed is kept in the settings; this gives it cleaned, so
    // that every path joined with it has one spelling (the library index
    // keys on it).
    [[nodiscard]] std::string downloadRoot() const;
    void setDownloadRoot(std::string root);

    // Login cookie, exactly as sent in the Cookie header; empty when logged
    // out.
    [[nodiscard]] std::string loginCookie() const;
    void setLoginCookie(std::string cookie);

    // Applies and stores a change. Side-file settings out of their bounds are
    // refused with what the bounds are. A blank root is refused ("保存目录不能为空"),
    // so is a relative one (relativeRootText and the root as typed), and the
    // root is created before it is taken ("无法创建该目录: …"); turning
    // "remember" on stores the cookie in force, turning it off deletes the
    // file. Returns a warning (empty: none) when the settings were stored but
    // the cookie could not be encrypted.
    [[nodiscard]] Result<std::string> applySettings(SettingsChange const& change);

    // Puts a pasted cookie in force ("" or blank: logged out) and, as the
    // settings say, remembers or forgets it. Returns a warning (empty: none)
    // when it is in force but could not be stored.
    [[nodiscard]] std::string applyCookie(std::string_view pasted);

    // The proxy in force, password included; only the network client and
    // the proxy test are given it.
    [[nodiscard]] vd::Proxy proxy() const;
    // A proxy as typed, made whole the way a change of the setting makes it:
    // "***" as the password of the proxy and user in force stands for its
    // stored password. The refusal of parseProxy otherwise.
    [[nodiscard]] Result<vd::Proxy> proxyFromText(std::string_view text) const;
    [[nodiscard]] std::string proxyFilePath() const;
    [[nodiscard]] bool proxyPasswordSaved() const;

    // The service's device cookies ("buvid3=…; buvid4=…") in "device.json":
    // not secret, but only the service's own hosts are sent them; empty
    // when none are kept.
    [[nodiscard]] std::string deviceCookies() const;
    void saveDeviceCookies(std::string const& text);

    // The token that renews the login in force (empty: none), kept like the
    // cookie in "refresh.bin": encrypted, and only while "remember" is on.
    [[nodiscard]] std::string refreshToken() const;
    void keepRefreshToken(std::string token);
    [[nodiscard]] std::string refreshFilePath() const;

    [[nodiscard]] Result<void> persistCookie(std::string const& cookie);
    [[nodiscard]] Result<void> clearCookieFile();
    [[nodiscard]] Result<std::string> loadCookieEncrypted() const;
    // The kept token, or empty when there is none that can be read.
    [[nodiscard]] std::string unsealedToken() const;
    [[nodiscard]] bool cookieSaved() const;

private:
    // Writes the password of `proxy` (with the address it belongs to)
    // encrypted to proxy.bin, or removes the file when there is none; an
    // error when it could not be encrypted, the file then being removed.
    [[nodiscard]] Result<void> persistProxyPassword(vd::Proxy const& proxy);
    // The password proxy.bin keeps for `stored` (Proxy::stored()); empty
    // when it keeps none for that address or cannot be read.
    [[nodiscard]] std::string loadProxyPassword(std::string const& stored) const;

    std::string const dir_;
    // Readers take whole values under stateMu_; settings and cookie changes
    // are read-modify-write sequences over values and files, one at a time
    // under writerMu_ so that two of them never lose each other's change.
    mutable std::mutex stateMu_;
    std::mutex writerMu_;
    Config current_;
    std::string root_;
    std::string cookie_;
    std::string token_;
    std::string proxyPassword_;  // of the proxy in current_.Proxy; in memory only when it could not be stored
};

}  // namespace vd
