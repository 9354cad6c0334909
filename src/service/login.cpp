// The service's side of logging in: QR codes on the passport host and the
// account behind a cookie on the API host.
#include <algorithm>
#include <cctype>

#include "service/answers.h"

namespace vd {
namespace {

// Longer than any address the service encodes; a picture of more would be
// too dense to scan from a screen.
constexpr size_t maxQrText = 1024;

// The "url" and "qrcode_key" fields of the generate answer; neither is used until qrCodeFromAnswer
// has checked both.
struct QrGenerateData {
    std::string URL;
    std::string Key;
};
using QrGenerateResp = DataAnswer<QrGenerateData>;
// The inner state of a poll. Its Code is separate from the envelope's code, and qrPollFromAnswer
// copies it out unchecked for the caller to read; it starts at -1 rather than 0. The envelope
// wraps this in std::optional so that an answer with no data can be told apart and refused.
struct QrPollData {
    std::int64_t Code = -1;
    std::string Message;
    std::string URL;
    std::string RefreshToken;
};
using QrPollResp = DataAnswer<std::optional<QrPollData>>;
// The nav payload. navFromAnswer hands it on whatever the envelope's code says, so a logged-out
// answer still comes back as a result.
struct NavData {
    bool IsLogin = false;
    std::string Uname;
    std::int64_t Mid = 0;
    std::int64_t VipStatus = 0;
    std::int64_t VipType = 0;
};
using NavResp = DataAnswer<NavData>;

// Each decodeFields chains one field() per JSON key and reports the outcome of the chain through
// result().
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, QrGenerateData& d) {
    return r.field("url", d.URL).field("qrcode_key", d.Key).result();
}
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, QrPollData& d) {
    return r.field("code", d.Code)
        .field("message", d.Message)
        .field("url", d.URL)
        .field("refresh_token", d.RefreshToken)
        .result();
}
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, NavData& d) {
    return r.field("isLogin", d.IsLogin)
        .field("uname", d.Uname)
        .field("mid", d.Mid)
        .field("vipStatus", d.VipStatus)
        .field("vipType", d.VipType)
        .result();
}

// The key goes back into a query, so it may hold nothing that would change
// the query's meaning.
bool plainKey(std::string_view key) {
    // Accepts 1 to 64 characters, all of them ASCII letters or digits. For example "Ab12" passes,
    // while "", "a&b", "a b" and a 65-character key fail. The explicit ranges keep the test
    // independent of locale. The same check is applied to QR keys, refresh tokens and the refresh
    // csrf.
    return !key.empty() && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// The prefix is placed directly before the message, so it carries its own separator. For example
// refusal("x: ", 5, "no") gives "x: no (code=5)", and an empty prefix leaves just "no (code=5)".
std::string refusal(char const* what, std::int64_t code, std::string const& message) {
    return std::string(what) + message + " (code=" + std::to_string(code) + ")";
}

}  // namespace

// The checks run in order: a decode error passes up unchanged, then a nonzero code is refused,
// then the key is checked, then the URL must be at most maxQrText bytes and accepted by
// net::parseAddress. Only after all of these are the strings moved out.
Result<QrCode> qrCodeFromAnswer(std::string_view body) {
    VD_TRY_ASSIGN(answer, json::decode<QrGenerateResp>(body));
    if (answer.Code != 0) return fail(refusal("", answer.Code, answer.Message));
    if (!plainKey(answer.Data.Key)) return fail("二维码标识无效");
    if (answer.Data.URL.size() > maxQrText || !net::parseAddress(answer.Data.URL)) return fail("二维码内容无效");
    return QrCode{std::move(answer.Data.URL), std::move(answer.Data.Key)};
}

// Only the envelope's code can fail here. A refresh token that fails plainKey is dropped, leaving
// RefreshToken empty, without failing the poll.
Result<QrPoll> qrPollFromAnswer(std::string_view body) {
    VD_TRY_ASSIGN(answer, json::decode<QrPollResp>(body));
    if (answer.Code != 0) return fail(refusal("查询扫码状态失败: ", answer.Code, answer.Message));
    if (!answer.Data) return fail("查询扫码状态失败: 回答里没有状态");
    QrPoll p;
    p.Code = answer.Data->Code;
    p.Message = std::move(answer.Data->Message);
    p.URL = std::move(answer.Data->URL);
    // Sent back in later forms: anything but letters and digits is no token.
    if (plainKey(answer.Data->RefreshToken)) p.RefreshToken = std::move(answer.Data->RefreshToken);
    return p;
}

// A nonzero code is not an error here; it is copied into NavInfo for the caller. Only a body that
// will not decode fails, and navThrough relies on that.
Result<NavInfo> navFromAnswer(std::string_view body) {
    VD_TRY_ASSIGN(answer, json::decode<NavResp>(body));
    NavInfo n;
    n.Code = answer.Code;
    n.Message = std::move(answer.Message);
    n.IsLogin = answer.Data.IsLogin;
    n.Uname = std::move(answer.Data.Uname);
    n.Mid = answer.Data.Mid;
    n.VipStatus = answer.Data.VipStatus;
    n.VipType = answer.Data.VipType;
    return n;
}

// The cookie is cleared so that a new code is asked for without any login the client already
// holds.
Result<QrCode> ServiceClient::qrGenerate() const {
    net::Options o = requestOptions(webBase() + "/");
    o.cookie.clear();
    VD_TRY_ASSIGN(reply, get(passportBase() + "/x/passport-login/web/qrcode/generate", o));
    return qrCodeFromAnswer(reply.body);
}

// The key is checked again here because it is appended to the query without encoding.
// keepSetCookie keeps the reply's Set-Cookie headers, and they are attached only when the body
// parsed as a poll.
Result<QrPoll> ServiceClient::qrPoll(std::string const& key) const {
    if (!plainKey(key)) return fail("二维码标识无效");
    net::Options o = requestOptions(webBase() + "/");
    o.cookie.clear();
    o.keepSetCookie = true;
    VD_TRY_ASSIGN(reply, get(passportBase() + "/x/passport-login/web/qrcode/poll?qrcode_key=" + key, o));
    auto p = qrPollFromAnswer(reply.body);
    if (p) p->SetCookie = std::move(reply.head.setCookie);
    return p;
}

// Sends no cookie, so the answer's login state and code do not matter. Success means only that the
// body decoded as a nav answer.
Result<void> ServiceClient::navThrough(Proxy const& via) const {
    net::Options o = requestOptions(webBase() + "/");
    o.cookie.clear();
    o.proxy = via;
    VD_TRY_ASSIGN(reply, get(apiBase() + "/x/web-interface/nav", o));
    // A proxy may answer for the host itself (a login page, a block page).
    if (!navFromAnswer(reply.body)) return fail("收到的不是视频服务的应答（代理可能把请求转到了别处）");
    return {};
}

// The same request as navThrough, but with the given cookie and the parsed answer returned.
Result<NavInfo> ServiceClient::nav(std::string const& cookie) const {
    net::Options o = requestOptions(webBase() + "/");
    o.cookie = cookie;
    VD_TRY_ASSIGN(reply, get(apiBase() + "/x/web-interface/nav", o));
    return navFromAnswer(reply.body);
}

namespace {

// Copied as they are into CookieInfo by cookieInfo.
struct CookieInfoData {
    bool Refresh = false;
    std::int64_t Timestamp = 0;
};
struct RefreshData {
    std::string RefreshToken;
};
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, CookieInfoData& d) {
    return r.field("refresh", d.Refresh).field("timestamp", d.Timestamp).result();
}
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, RefreshData& d) {
    return r.field("refresh_token", d.RefreshToken).result();
}

// The one-time csrf of a refresh page: the text of its element "1-name".
std::string csrfIn(std::string_view html) {
    // For example, the html '<div id="1-name"> ab12 </div>' gives the text " ab12 ", which is
    // trimmed to "ab12". If there is no later '<', the text runs to the end of the page.
    constexpr std::string_view open = "<div id=\"1-name\">";
    auto at = html.find(open);
    if (at == std::string_view::npos) return {};
    html.remove_prefix(at + open.size());
    std::string_view text = html.substr(0, html.find('<'));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    // An empty result means either no element or text that failed plainKey; refreshCsrf reports
    // both as one failure.
    return plainKey(text) ? std::string(text) : std::string();
}

}  // namespace

// The csrf is form-encoded into the query. A refusal goes through refusalError with the answer's
// code, so the caller can tell the code apart from a transport failure.
Result<CookieInfo> ServiceClient::cookieInfo(std::string const& cookie, std::string const& csrf) const {
    net::Options o = requestOptions(webBase() + "/");
    o.cookie = cookie;
    VD_TRY_ASSIGN(reply, get(passportBase() + "/x/passport-login/web/cookie/info?csrf=" + net::formEncoded(csrf), o));
    VD_TRY_ASSIGN(answer, json::decode<DataAnswer<CookieInfoData>>(reply.body));
    if (answer.Code != 0)
        return tl::unexpected(refusalError(refusal("查询登录状态失败: ", answer.Code, answer.Message), answer.Code));
    return CookieInfo{answer.Data.Refresh, answer.Data.Timestamp};
}

// The path is joined raw into the address, so it must be lowercase hex of 1 to 1024 characters.
// Uppercase digits are rejected.
Result<std::string> ServiceClient::refreshCsrf(std::string const& cookie, std::string const& correspondPath) const {
    bool const hex = !correspondPath.empty() && correspondPath.size() <= 1024 &&
                     correspondPath.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!hex) return fail("刷新路径无效");
    net::Options o = requestOptions(webBase() + "/");
    o.cookie = cookie;
    VD_TRY_ASSIGN(reply, get(webBase() + "/correspond/1/" + correspondPath, o));
    std::string csrf = csrfIn(reply.body);
    if (csrf.empty()) return fail("刷新页面里没有 refresh_csrf");
    return csrf;
}

// Redirects are off and Set-Cookie is kept, because the new cookies come in this reply's headers.
// The new token must pass plainKey, or the refresh counts as failed even with code 0.
Result<RefreshedLogin> ServiceClient::refreshLogin(std::string const& cookie, std::string const& csrf,
                                                   std::string const& refreshCsrf,
                                                   std::string const& refreshToken) const {
    net::Options o = requestOptions(webBase() + "/");
    o.cookie = cookie;
    o.keepSetCookie = true;
    o.maxRedirects = 0;
    o.form = "csrf=" + net::formEncoded(csrf) + "&refresh_csrf=" + net::formEncoded(refreshCsrf) +
             "&source=main_web&refresh_token=" + net::formEncoded(refreshToken);
    VD_TRY_ASSIGN(reply, get(passportBase() + "/x/passport-login/web/cookie/refresh", o));
    VD_TRY_ASSIGN(answer, json::decode<DataAnswer<RefreshData>>(reply.body));
    if (answer.Code != 0) return fail(refusal("刷新登录失败: ", answer.Code, answer.Message));
    if (!plainKey(answer.Data.RefreshToken)) return fail("刷新登录失败: 回答里没有新的 refresh_token");
    return RefreshedLogin{std::move(reply.head.setCookie), std::move(answer.Data.RefreshToken)};
}

// Data is decoded as an untyped json::Value, since only the envelope's code is checked.
Result<void> ServiceClient::confirmRefresh(std::string const& cookie, std::string const& csrf,
                                           std::string const& oldToken) const {
    net::Options o = requestOptions(webBase() + "/");
    o.cookie = cookie;
    o.maxRedirects = 0;
    o.form = "csrf=" + net::formEncoded(csrf) + "&refresh_token=" + net::formEncoded(oldToken);
    VD_TRY_ASSIGN(reply, get(passportBase() + "/x/passport-login/web/confirm/refresh", o));
    VD_TRY_ASSIGN(answer, json::decode<DataAnswer<json::Value>>(reply.body));
    if (answer.Code != 0) return fail(refusal("确认刷新失败: ", answer.Code, answer.Message));
    return {};
}

}  // namespace vd
