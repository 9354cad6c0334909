#include "common/proxy.h"

#include <algorithm>

#include "common/strings.h"

namespace vd {
namespace {

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
    return out;
}

bool isControl(char c) {
    auto const u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lowerAscii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A user or password as typed, percent-decoded. What it decodes to must not
// hold a control character either: the network library hands it on in a
// header (HTTP proxies) or a length-prefixed field (SOCKS5).
Result<std::string> decodePart(std::string_view part, char const* what) {
    std::string out;
    for (size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        if (c == '%') {
            int const hi = i + 2 < part.size() ? hexValue(part[i + 1]) : -1;
            int const lo = i + 2 < part.size() ? hexValue(part[i + 2]) : -1;
            if (hi < 0 || lo < 0) return fail(std::string("代理地址的") + what + "里，% 后面要跟两位十六进制数");
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (isControl(c)) return fail(std::string("代理地址的") + what + "含有控制字符");
        out += c;
    }
    return out;
}

// The user and password as they go back into an address: everything but
// the unreserved characters percent-encoded, so that the text parses to the
// same values again.
std::string encodePart(std::string_view part) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : part) {
        auto const u = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += digits[u >> 4];
            out += digits[u & 15];
        }
    }
    return out;
}

bool hostNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

int defaultPort(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return 1080;  // socks5h
}

constexpr char shape[] = "（格式：协议://[用户名:密码@]主机[:端口]）";

}  // namespace

std::string Proxy::endpoint() const {
    if (mode != Mode::Via) return {};
    return scheme + "://" + host + ":" + std::to_string(port);
}

std::string Proxy::stored() const {
    if (mode == Mode::System) return {};
    if (mode == Mode::None) return "none";
    std::string user_part = user.empty() ? std::string() : encodePart(user) + "@";
    return scheme + "://" + user_part + host + ":" + std::to_string(port);
}

std::string Proxy::shown() const {
    if (mode != Mode::Via || password.empty()) return stored();
    return scheme + "://" + encodePart(user) + ":" + maskedPassword + "@" + host + ":" + std::to_string(port);
}

bool Proxy::sameAccount(Proxy const& other) const {
    return mode == other.mode && scheme == other.scheme && host == other.host && port == other.port &&
           user == other.user;
}

Result<Proxy> parseProxy(std::string_view text) {
    if (text.size() > maxProxyText) return fail("代理地址太长（最多 " + std::to_string(maxProxyText) + " 个字符）");
    // Refused rather than trimmed: a line break or NUL in a setting is never
    // something the user meant, and would end a header line on the way out.
    if (std::any_of(text.begin(), text.end(), isControl)) return fail("代理地址不能含有换行、NUL 等控制字符");
    std::string const trimmed = trimSpace(text);
    Proxy p;
    if (trimmed.empty()) return p;
    if (lowered(trimmed) == "none") {
        p.mode = Proxy::Mode::None;
        return p;
    }
    std::string_view s = trimmed;
    if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80 || c == ' '; }))
        return fail(std::string("代理地址只能由 ASCII 字符组成，不能有空格") + shape);
    size_t const sep = s.find("://");
    if (sep == std::string_view::npos || sep == 0)
        return fail(std::string("代理地址要以 http://、https:// 或 socks5h:// 开头，或留空、填 none") + shape);
    std::string const scheme = lowered(s.substr(0, sep));
    if (scheme == "socks5")
        return fail("请用 socks5h://：由代理去解析域名，本机不向 DNS 泄露要访问的主机（不支持 socks5://）");
    if (scheme != "http" && scheme != "https" && scheme != "socks5h") {
        if (scheme.size() > 16 || !std::all_of(scheme.begin(), scheme.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
            }))
            return fail("不支持的代理类型（只支持 http://、https://、socks5h://）");
        return fail("不支持的代理类型「" + scheme + "」（只支持 http://、https://、socks5h://）");
    }
    s.remove_prefix(sep + 3);
    size_t const end = s.find_first_of("/?#");
    std::string_view authority = s.substr(0, end);
    if (end != std::string_view::npos && s.substr(end) != "/")
        return fail(std::string("代理地址在主机和端口之后不能再有路径、查询或片段") + shape);

    if (size_t const at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view const info = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        size_t const colon = info.find(':');
        VD_TRY_ASSIGN(user, decodePart(info.substr(0, colon), "用户名"));
        std::string password;
        if (colon != std::string_view::npos) {
            VD_TRY_ASSIGN(decoded, decodePart(info.substr(colon + 1), "密码"));
            password = std::move(decoded);
        }
        if (user.find(':') != std::string::npos) return fail("代理的用户名不能含有冒号");
        if (user.empty() && !password.empty()) return fail("代理地址有密码却没有用户名");
        p.user = std::move(user);
        p.password = std::move(password);
    }

    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        size_t const close = authority.find(']');
        if (close == std::string_view::npos) return fail(std::string("代理地址的 IPv6 主机缺少「]」") + shape);
        host = authority.substr(0, close + 1);
        std::string_view const inside = host.substr(1, host.size() - 2);
        if (inside.empty() ||
            !std::all_of(inside.begin(), inside.end(), [](char c) { return hexValue(c) >= 0 || c == ':' || c == '.'; }))
            return fail("代理地址的 IPv6 主机写得不对");
        std::string_view const rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return fail(std::string("代理地址的 IPv6 主机后面只能跟「:端口」") + shape);
            port = rest.substr(1);
            if (port.empty()) return fail("代理地址的端口是空的");
        }
    } else {
        size_t const colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return fail("代理地址的端口是空的");
        }
        if (host.empty()) return fail(std::string("代理地址缺少主机") + shape);
        if (host.size() > 253 ||
            !std::all_of(host.begin(), host.end(), [](char c) { return hostNameChar(lowerAscii(c)); }))
            return fail("代理地址的主机名只能含有字母、数字、「-」「.」「_」");
    }
    p.host = lowered(host);
    p.port = defaultPort(scheme);
    if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return fail("代理地址的端口要是 1–65535 的数字");
        int const n = std::stoi(std::string(port));
        if (n < 1 || n > 65535) return fail("代理地址的端口要是 1–65535 的数字");
        p.port = n;
    }
    p.scheme = scheme;
    p.mode = Proxy::Mode::Via;
    return p;
}

}  // namespace vd
