/*
 * Keeps the login cookie, its refresh token and the proxy password in files beside config.json.
 * cookie.bin, refresh.bin and proxy.bin are encrypted for the current user with
 * platform::dpapiEncrypt, and each secret file is written with mode 0600. device.json holds device
 * cookies as plain JSON. The cookie and token are written only while Config::RememberCookie, read
 * through settings(), is on and the value is non-empty; otherwise their files are removed. The
 * token follows its cookie: it is sealed after a successful cookie seal and removed whenever the
 * cookie file is cleared.
 */
#include "common/log.h"
#include "common/paths.h"
#include "common/strings.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace vd {

// Blank text gives an empty cookie. A bare value without '=' is taken as the SESSDATA value, so
// "abc" becomes "SESSDATA=abc". Text that contains '=' is kept as trimmed.
std::string normalizeCookie(std::string_view pasted) {
    std::string text = trimSpace(pasted);
    if (text.empty()) return {};
    if (text.find('=') == std::string::npos) return "SESSDATA=" + text;
    return text;
}

std::string Settings::cookieFilePath() const {
    return joinPath(dir_, "cookie.bin");
}

Result<void> Settings::clearCookieFile() {
    // The token renews the login of this cookie and no other.
    (void)platform::removeFile(refreshFilePath());
    return platform::removeFile(cookieFilePath());
}

std::string Settings::refreshFilePath() const {
    return joinPath(dir_, "refresh.bin");
}

namespace {

// `text` encrypted for this user (platform::dpapiEncrypt) into `path`.
Result<void> seal(std::string const& dir, std::string const& path, std::string const& text) {
    // Encryption comes first, so nothing is written when it fails; a folder or write failure is
    // returned as an error.
    VD_TRY_ASSIGN(blob,
                  platform::dpapiEncrypt(std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size())));
    VD_TRY(platform::makeDirs(dir));
    return platform::writeFileReplacing(path, blob, 0600);
}

// A read or decryption error is passed on to the caller.
Result<std::string> unseal(std::string const& path) {
    VD_TRY_ASSIGN(data, platform::readFile(path));
    VD_TRY_ASSIGN(plain,
                  platform::dpapiDecrypt(std::span(reinterpret_cast<std::uint8_t const*>(data.data()), data.size())));
    return std::string(plain.begin(), plain.end());
}

}  // namespace

std::string Settings::refreshToken() const {
    std::lock_guard lock(stateMu_);
    return token_;
}

// The in-memory token is always replaced. The file is written only while remembering is on and the
// token is non-empty; otherwise it is removed.
void Settings::keepRefreshToken(std::string token) {
    {
        std::lock_guard lock(stateMu_);
        token_ = token;
    }
    if (!settings().RememberCookie || token.empty()) {
        (void)platform::removeFile(refreshFilePath());
        return;
    }
    // Like the cookie: without a keyring it lives for the session only.
    if (auto kept = seal(dir_, refreshFilePath(), token); !kept) logf("续期凭据未能加密保存: {}", kept.error().text());
}

namespace {

struct DeviceFile {
    std::string Cookies;
};

// Reads only the "cookies" key.
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, DeviceFile& d) {
    return r.field("cookies", d.Cookies).result();
}

}  // namespace

std::string Settings::deviceCookies() const {
    std::string const path = joinPath(dir_, "device.json");
    auto st = platform::statPath(path, false);
    // Only a regular file of at most 4096 bytes is read; any failure, including bad JSON, gives
    // empty text.
    if (!st || !st->isRegular || st->size > 4096) return {};
    auto data = platform::readFile(path);
    if (!data) return {};
    auto file = json::decodeWhole<DeviceFile>(stripBOM(*data));
    return file ? file->Cookies : std::string();
}

void Settings::saveDeviceCookies(std::string const& text) {
    std::string const data = json::encode(json::Value{{"cookies", text}}, 1);
    // Device cookies are stored on a best-effort basis: a folder or write failure is ignored.
    if (auto made = platform::makeDirs(dir_); !made) return;
    (void)platform::writeFileReplacing(joinPath(dir_, "device.json"),
                                       std::span(reinterpret_cast<std::uint8_t const*>(data.data()), data.size()),
                                       0600);
}

Result<void> Settings::persistCookie(std::string const& cookie) {
    if (!settings().RememberCookie || cookie.empty()) return clearCookieFile();
    VD_TRY(seal(dir_, cookieFilePath(), cookie));
    // The token of this login goes with it, when there is one.
    if (std::string token = refreshToken(); !token.empty()) (void)seal(dir_, refreshFilePath(), token);
    return {};
}

Result<std::string> Settings::loadCookieEncrypted() const {
    return unseal(cookieFilePath());
}

std::string Settings::unsealedToken() const {
    // A missing file gives empty text without trying to decrypt; a decryption failure also gives
    // empty text.
    if (!platform::statPath(refreshFilePath(), false)) return {};
    return unseal(refreshFilePath()).value_or(std::string());
}

bool Settings::cookieSaved() const {
    return platform::statPath(cookieFilePath(), false).has_value();
}

std::string Settings::proxyFilePath() const {
    return joinPath(dir_, "proxy.bin");
}

bool Settings::proxyPasswordSaved() const {
    return platform::statPath(proxyFilePath(), false).has_value();
}

// proxy.bin holds, encrypted, the address the password belongs to, a line
// break and the password: a config.json edited to name another proxy is not
// sent this one's password. Neither part can hold a line break (parseProxy).
Result<void> Settings::persistProxyPassword(vd::Proxy const& proxy) {
    // A direct or system proxy, or one with no password, leaves nothing to keep, so any old file
    // is removed.
    if (proxy.mode != vd::Proxy::Mode::Via || proxy.password.empty()) return platform::removeFile(proxyFilePath());
    std::string const plain = proxy.stored() + "\n" + proxy.password;
    auto blob = platform::dpapiEncrypt(std::span(reinterpret_cast<std::uint8_t const*>(plain.data()), plain.size()));
    if (!blob) {
        // An older file would be another password's.
        (void)platform::removeFile(proxyFilePath());
        return tl::unexpected(blob.error());
    }
    VD_TRY(platform::makeDirs(dir_));
    return platform::writeFileReplacing(proxyFilePath(), *blob, 0600);
}

// The password is used only when the text before the first line break equals stored exactly. A
// file holding "A\npw" gives "pw" for stored "A" and empty text for stored "B".
std::string Settings::loadProxyPassword(std::string const& stored) const {
    auto data = platform::readFile(proxyFilePath());
    if (!data) return {};
    auto plain = platform::dpapiDecrypt(std::span(reinterpret_cast<std::uint8_t const*>(data->data()), data->size()));
    if (!plain) {
        logf("[设置] 无法解开保存的代理密码，本次不带密码连接代理: {}", plain.error().text());
        return {};
    }
    std::string text(plain->begin(), plain->end());
    size_t const cut = text.find('\n');
    if (cut == std::string::npos || text.compare(0, cut, stored) != 0) {
        logf("[设置] 保存的代理密码属于另一个代理地址，没有采用");
        return {};
    }
    return text.substr(cut + 1);
}

}  // namespace vd
