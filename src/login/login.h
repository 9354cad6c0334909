// Logging in without pasting a cookie, and knowing whom a cookie logs in as:
// QR codes that the page shows and the phone confirms, whose cookies are put
// in force exactly as a pasted cookie is; and the account check, which asks
// the service about the cookie in force and keeps the answer beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "service/service.h"

namespace vd {

// The login cookie of a successful scan, "SESSDATA=…; bili_jct=…" with the
// names the API needs in a fixed order, from the answer's Set-Cookie values,
// or from the query of `url` when those hold no usable SESSDATA (never a mix
// of both). The first occurrence of a name decides; a value that is empty,
// longer than 1 KiB or holds anything but the characters a cookie value may
// hold drops that name. Empty when no usable SESSDATA is found.
[[nodiscard]] std::string loginCookieFrom(std::vector<std::string> const& setCookie, std::string_view url);

// `text` as a QR code picture made here, never fetched: an SVG with a quiet
// zone of four modules, as a "data:image/svg+xml;base64," address. Fails for
// an empty text, one longer than 1 KiB or one holding a NUL.
[[nodiscard]] Result<std::string> qrImage(std::string_view text);

// What the service said of the cookie in force. Checked is false when the
// check could not get an answer (the service unreachable, an unexpected
// refusal): then nothing is known either way.
struct Account {
    bool Checked = false;
    bool IsLogin = false;  // false with Checked: the service rejects the cookie
    std::string Uname;
    bool Vip = false;  // a paid membership runs
};
[[nodiscard]] json::Value toJSON(Account const& a);

// How logging in reaches the login cookie: the one in force, and putting a
// new one in force under the same rules as a pasted one (the returned text is
// a warning, empty when none).
struct LoginCookieStore {
    std::function<std::string()> current;
    std::function<std::string(std::string const& cookie)> apply;
    // The refresh token of the login in force (empty: none) and keeping a
    // new one, under the cookie's own remember rule.
    std::function<std::string()> token;
    std::function<void(std::string const& token)> keepToken;
    // The public key the refresh path is sealed with: the RSA modulus,
    // big-endian (the exponent is 65537).
    std::function<std::vector<std::uint8_t>()> refreshKey;
};

// How keeping the login alive went last, for the login view.
enum class KeepAliveState { Unknown, Fine, Renewed, Failed };
struct KeepAlive {
    KeepAliveState State = KeepAliveState::Unknown;
    std::string Message;
};
[[nodiscard]] json::Value toJSON(KeepAlive const& k);

// The RSA modulus of the service's published key for the refresh path.
[[nodiscard]] std::vector<std::uint8_t> serviceRefreshKey();
// What a cookie the service does not take as a login is called.
inline constexpr char cookieRejectedText[] = "Cookie 无效或已过期";

// What the login view says when the service refuses to renew a login.
inline constexpr char renewRefusedText[] = "登录即将过期，请重新扫码";

struct QrStart {
    std::string Key;    // ours, not the service's: names the code in later polls
    std::string URL;    // the text the picture encodes
    std::string Image;  // the picture, a data address
};

enum class QrState { Waiting, Scanned, Expired, Done };
[[nodiscard]] std::string_view toString(QrState s);

struct QrStatus {
    QrState State = QrState::Waiting;
    std::string Message;  // the state for the user
    std::string Warning;  // Done only: the cookie is in force but was not stored
};

class Login {
public:
    Login(ServiceClient const& service, LoginCookieStore store);
    ~Login();
    Login(Login const&) = delete;
    Login& operator=(Login const&) = delete;

    // A new QR code. At most four are kept; a fifth drops the oldest, and
    // codes older than ten minutes are forgotten.
    [[nodiscard]] Result<QrStart> startQr();
    // Asks the service about the code named `key` (unless its state is final
    // or another poll of it is under way, when the last state is answered)
    // and, once the phone confirmed, puts the login cookie in force and
    // starts the account check. Unknown keys fail without any request.
    [[nodiscard]] Result<QrStatus> pollQr(std::string const& key);

    // Starts the account check of the cookie in force on the checker's own
    // thread; returns at once.
    void checkInBackground();
    // Checks the cookie in force (or waits for the check of it under way)
    // and returns the account; nullopt when no cookie is in force. Fails with
    // "Cookie 无效或已过期" when the service rejects it and with "账号检查失败: …"
    // when it could not be asked.
    [[nodiscard]] Result<std::optional<Account>> check();
    // The outcome of the last finished check, when it was made for the cookie
    // in force; nullopt before any, while the first runs, and after the
    // cookie changed.
    [[nodiscard]] std::optional<Account> account() const;

    // Asks the service whether the login in force (one with a csrf and a
    // refresh token) is due for renewal and renews it: the new cookies are
    // put in force exactly as a pasted cookie and the new token kept. Any
    // failure leaves the old cookie in force. True when it was renewed.
    [[nodiscard]] Result<bool> renewIfDue();
    // renewIfDue now and then every `period` on a thread of its own.
    void keepAliveEvery(std::chrono::seconds period);
    [[nodiscard]] KeepAlive keepAlive() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vd
