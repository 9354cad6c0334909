#include <filesystem>

#include "common/paths.h"
#include "common/strings.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace vd {
namespace fs = std::filesystem;

std::string normalizeCookie(std::string_view pasted) {
    std::string text = trimSpace(pasted);
    if (text.empty()) return {};
    if (text.find('=') == std::string::npos) return "SESSDATA=" + text;
    return text;
}

std::string Settings::cookieFilePath() const {
    return normalText(textOf(pathOf(dir_) / "cookie.bin"));
}

Result<void> Settings::clearCookieFile() {
    std::error_code ec;
    fs::remove(pathOf(cookieFilePath()), ec);
    if (ec) return fail("remove " + cookieFilePath() + ": " + ec.message());
    return {};
}

Result<void> Settings::persistCookie(std::string const& cookie) {
    if (!settings().RememberCookie || cookie.empty()) return clearCookieFile();
    auto blob = platform::dpapiEncrypt(std::span(reinterpret_cast<std::uint8_t const*>(cookie.data()), cookie.size()));
    if (!blob) return tl::unexpected(blob.error());
    if (auto r = platform::makeDirs(dir_); !r) return r;
    return platform::writeFileReplacing(cookieFilePath(), *blob, 0600);
}

Result<std::string> Settings::loadCookieEncrypted() const {
    auto data = platform::readFile(cookieFilePath());
    if (!data) return tl::unexpected(data.error());
    auto plain = platform::dpapiDecrypt(std::span(reinterpret_cast<std::uint8_t const*>(data->data()), data->size()));
    if (!plain) return tl::unexpected(plain.error());
    return std::string(plain->begin(), plain->end());
}

bool Settings::cookieSaved() const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(pathOf(cookieFilePath()), ec)) && !ec;
}

}  // namespace vd
