#include "common/paths.h"
#include "common/strings.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace vd {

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
    return platform::removeFile(cookieFilePath());
}

namespace {

struct DeviceFile {
    std::string Cookies;
};

[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, DeviceFile& d) {
    return r.field("cookies", d.Cookies).result();
}

}  // namespace

std::string Settings::deviceCookies() const {
    std::string const path = joinPath(dir_, "device.json");
    auto st = platform::statPath(path, false);
    if (!st || !st->isRegular || st->size > 4096) return {};
    auto data = platform::readFile(path);
    if (!data) return {};
    auto file = json::decodeWhole<DeviceFile>(stripBOM(*data));
    return file ? file->Cookies : std::string();
}

void Settings::saveDeviceCookies(std::string const& text) {
    std::string const data = json::encode(json::Value{{"cookies", text}}, 1);
    if (auto made = platform::makeDirs(dir_); !made) return;
    (void)platform::writeFileReplacing(joinPath(dir_, "device.json"),
                                       std::span(reinterpret_cast<std::uint8_t const*>(data.data()), data.size()),
                                       0600);
}

Result<void> Settings::persistCookie(std::string const& cookie) {
    if (!settings().RememberCookie || cookie.empty()) return clearCookieFile();
    VD_TRY_ASSIGN(
        blob, platform::dpapiEncrypt(std::span(reinterpret_cast<std::uint8_t const*>(cookie.data()), cookie.size())));
    VD_TRY(platform::makeDirs(dir_));
    return platform::writeFileReplacing(cookieFilePath(), blob, 0600);
}

Result<std::string> Settings::loadCookieEncrypted() const {
    VD_TRY_ASSIGN(data, platform::readFile(cookieFilePath()));
    VD_TRY_ASSIGN(plain,
                  platform::dpapiDecrypt(std::span(reinterpret_cast<std::uint8_t const*>(data.data()), data.size())));
    return std::string(plain.begin(), plain.end());
}

bool Settings::cookieSaved() const {
    return platform::statPath(cookieFilePath(), false).has_value();
}

}  // namespace vd
