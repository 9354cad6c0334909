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
