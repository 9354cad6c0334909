/*
 * Turns a scanned QR login into a cookie in force, checks whom the cookie in force logs in as, and
 * renews a login the service marks as due. startQr and pollQr keep up to four sessions under
 * sessionsMu, each pairing our random key with the service's key. A confirmed poll filters the
 * answer's cookies through loginCookieFrom, applies them through the store and asks for a
 * background check. Checks run on one checker thread that merges numbered requests and keeps the
 * last outcome with the cookie it was made for, so check and account only answer for the cookie
 * still in force. renewIfDue swaps a due login for fresh cookies and a token, and keepAliveEvery
 * repeats it on a second thread that shares checkCv and stopping with the checker, so the
 * destructor stops both.
 */
#include "login/login.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <thread>

#include "common/log.h"
#include "common/strings.h"
#include "platform/platform.h"

namespace vd {
namespace {

using Clock = std::chrono::steady_clock;

// The names the API reads; anything else a login hands out stays behind.
constexpr std::array<std::string_view, 5> cookieNames = {"SESSDATA", "bili_jct", "DedeUserID", "DedeUserID__ckMd5",
                                                         "sid"};
// A longer value is not cut: cookieValue refuses it, which drops that name from the login cookie.
constexpr size_t maxCookieValue = 1024;

// startQr keeps the session list within this size by dropping the oldest before adding a new one.
constexpr size_t maxSessions = 4;
// Sessions older than this are swept out on the next startQr; polling one of them then fails as
// unknown.
constexpr auto sessionLife = std::chrono::minutes(10);
// The service lets a code live about 180 s; past this it is not asked again.
constexpr auto codeLife = std::chrono::seconds(200);
// Longer than a check of the cookie in force and one started after it.
constexpr auto checkWait = std::chrono::seconds(45);
// The account name from the service is cut to this many bytes by cutUtf8 before it is kept.
constexpr size_t maxUname = 256;  // bytes

// What a cookie value may hold (RFC 6265's cookie-octet): no space, control,
// quote, comma, semicolon or backslash, so it can neither end the pair nor
// the header line it is sent in.
bool cookieValue(std::string_view v) {
    // Example: "abc" passes, while "a b" fails on the space (0x20), and so does any byte at or
    // above 0x80, since only printable ASCII gets through.
    if (v.empty() || v.size() > maxCookieValue) return false;
    return std::all_of(v.begin(), v.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u >= 0x21 && u <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
    });
}

// Only spaces and tabs are trimmed; other whitespace stays and then fails cookieValue.
std::string_view trimmedBlanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

using Found = std::map<std::string_view, std::string>;

// Takes `pair` ("name=value") when its name is one of ours and not yet seen.
// A bad value still counts as seen, so that a later pair cannot stand in.
void take(Found& found, std::vector<std::string_view>& seen, std::string_view pair) {
    // A pair with no '=' is skipped and, unlike a bad value, is not marked as seen.
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view name = trimmedBlanks(pair.substr(0, eq));
    std::string_view value = trimmedBlanks(pair.substr(eq + 1));
    auto known = std::find(cookieNames.begin(), cookieNames.end(), name);
    // A name outside cookieNames, or one already taken, is ignored: with two SESSDATA pairs only
    // the first counts.
    if (known == cookieNames.end() || std::find(seen.begin(), seen.end(), *known) != seen.end()) return;
    seen.push_back(*known);
    // A value that fails cookieValue leaves the name in seen but absent from found.
    if (cookieValue(value)) found[*known] = std::string(value);
}

std::string joined(Found const& found) {
    // Without SESSDATA nothing is returned, even when other names were found; callers read empty
    // as no login.
    if (!found.count("SESSDATA")) return {};
    std::string out;
    // Output follows cookieNames' order, not the order found: pairs sid then SESSDATA come out as
    // "SESSDATA=…; sid=…".
    for (auto name : cookieNames) {
        auto it = found.find(name);
        if (it == found.end()) continue;
        if (!out.empty()) out += "; ";
        out += std::string(name) + "=" + it->second;
    }
    return out;
}

// Four 32-bit draws, each written as eight hex digits with the low nibble first, give a
// 32-character lowercase key that names a session only on our side.
std::string newKey() {
    std::random_device rd;
    std::string out;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t v = rd();
        for (int j = 0; j < 8; ++j, v >>= 4) out += "0123456789abcdef"[v & 15];
    }
    return out;
}

// At most `limit` bytes, cut before a UTF-8 sequence rather than inside it.
std::string cutUtf8(std::string s, size_t limit) {
    if (s.size() > limit) {
        // Steps back while the byte at the cut is a continuation byte (10xxxxxx). Example: "ab中"
        // is 61 62 E4 B8 AD; with limit 4, s[4] and s[3] are continuation bytes and s[2] is the
        // lead, so the text becomes "ab".
        size_t end = limit;
        while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80) --end;
        s.resize(end);
    }
    return toValidUtf8(s);
}

}  // namespace

std::string loginCookieFrom(std::vector<std::string> const& setCookie, std::string_view url) {
    Found found;
    std::vector<std::string_view> seen;
    for (auto const& header : setCookie) {
        std::string_view h = header;
        take(found, seen, h.substr(0, h.find(';')));  // the attributes after it are not ours
    }
    if (std::string c = joined(found); !c.empty()) return c;

    // The query's values are the cookies' own texts (SESSDATA's "%2C"
    // included), so they are taken as they stand, not decoded.
    found.clear();
    // Both are reset so the query pass starts fresh; a name refused in the headers may then be
    // taken from the URL.
    seen.clear();
    size_t q = url.find('?');
    // No query means no fallback; renewIfDue passes an empty url, so its cookie comes from
    // Set-Cookie only.
    if (q == std::string_view::npos) return {};
    std::string_view query = url.substr(q + 1);
    // A fragment after '#' is not part of the query.
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        size_t amp = query.find('&');
        take(found, seen, query.substr(0, amp));
        // The last pair has no '&' after it; substr with npos already took it whole.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return joined(found);
}

json::Value toJSON(KeepAlive const& k) {
    // Indexed by the enum's value, so the entries must follow KeepAliveState's order; Unknown
    // gives an empty state text.
    static constexpr std::string_view names[] = {"", "fine", "renewed", "failed"};
    return json::Value{{"state", names[static_cast<int>(k.State)]}, {"message", k.Message}};
}

// A text that fails to decode yields an empty vector rather than an error.
std::vector<std::uint8_t> serviceRefreshKey() {
    // The service's published JWK, "n".
    return base64UrlDecode(
               "y4HdjgJHBlbaBN04VERG4qNBIFHP6a3GozCl75AihQloSWCXC5HDNgyinEnhaQ_4-gaMud_GF50elYXLlCToR9se9Z8z433U3"
               "KjM-3Yx7ptKkmQNAMggQwAVKgq3zYAoidNEWuxpkY_mAitTSRLnsJW-NCTa0bqBFF6Wm1MxgfE")
        .value_or(std::vector<std::uint8_t>{});
}

json::Value toJSON(Account const& a) {
    return json::Value{{"checked", a.Checked}, {"isLogin", a.IsLogin}, {"uname", a.Uname}, {"vip", a.Vip}};
}

std::string_view toString(QrState s) {
    switch (s) {
        case QrState::Waiting:
            return "waiting";
        case QrState::Scanned:
            return "scanned";
        case QrState::Expired:
            return "expired";
        case QrState::Done:
            return "done";
    }
    // Reached only for a value outside the four enumerators, which falls back to waiting.
    return "waiting";
}

namespace {

// One QR login in progress: key is ours and is given to the page, serviceKey is what qrPoll is
// asked with, born drives both age limits, and polling marks a qrPoll in flight.
struct Session {
    std::string key;
    std::string serviceKey;
    Clock::time_point born;
    QrStatus status;
    bool polling = false;
};

// Each state with its text for the user; Warning stays empty here and is set only by pollQr for
// Done.
QrStatus statusOf(QrState s) {
    switch (s) {
        case QrState::Waiting:
            return {s, "等待扫码", {}};
        case QrState::Scanned:
            return {s, "已扫码，请在手机上确认", {}};
        case QrState::Expired:
            return {s, "二维码已过期", {}};
        case QrState::Done:
            return {s, "登录成功", {}};
    }
    return {s, {}, {}};
}

// The outcome of one check, tied to the cookie it was made for.
struct CheckOutcome {
    // check and account compare this with the store's current cookie, so an outcome for a replaced
    // cookie is never reported.
    std::string cookie;
    Account account;
    std::string error;  // why no answer came (Checked false)
};

}  // namespace

// sessionsMu guards the QR sessions only; checkMu guards the check counters, the last outcome and
// the stopping flag that the renewer also waits on.
struct Login::Impl {
    ServiceClient const& service;
    LoginCookieStore store;

    std::mutex sessionsMu;
    std::vector<Session> sessions;

    // Checks are asked for by number; one run of the checker answers every
    // number asked for before it began.
    mutable std::mutex checkMu;
    std::condition_variable checkCv;
    // requested rises with each request; a run sets started to it when it begins and finished to
    // the same value when it ends, so requested > started means work is pending. Example: three
    // requests during one run leave requested 3 and started 1, and the next single run answers all
    // three.
    std::uint64_t requested = 0;
    std::uint64_t started = 0;
    std::uint64_t finished = 0;
    std::optional<std::string> running;  // the cookie being checked
    // Replaced by each finished run, whatever its cookie; empty until the first run ends.
    std::optional<CheckOutcome> last;
    bool stopping = false;
    std::thread checker;

    std::mutex renewMu;  // one renewal at a time
    mutable std::mutex keepAliveMu;
    KeepAlive keepAlive;
    // Zero until keepAliveEvery sets it; only renewLoop reads it.
    std::chrono::seconds renewPeriod{0};
    std::thread renewer;

    Impl(ServiceClient const& s, LoginCookieStore st) : service(s), store(std::move(st)) {
        // The checker starts with the object and idles until a request arrives.
        checker = std::thread([this] { checkLoop(); });
    }

    ~Impl() {
        {
            std::lock_guard lock(checkMu);
            // Set under checkMu so neither waiting loop can miss it between testing its predicate
            // and sleeping.
            stopping = true;
        }
        // The checker and the renewer both wait on checkCv for stopping, so one notify ends both
        // loops.
        checkCv.notify_all();
        checker.join();
        // The renewer exists only if keepAliveEvery was called.
        if (renewer.joinable()) renewer.join();
    }

    // Renews at once, then sleeps renewPeriod; checkMu is released during renewIfDue so checks and
    // the destructor are not held up, and a stop that comes during a renewal is seen once it
    // returns.
    void renewLoop() {
        std::unique_lock lock(checkMu);
        while (!stopping) {
            lock.unlock();
            // A failure is only logged; the loop goes on to the next period.
            if (auto renewed = owner->renewIfDue(); !renewed) logf("登录续期失败: {}", renewed.error().text());
            lock.lock();
            checkCv.wait_for(lock, renewPeriod, [this] { return stopping; });
        }
    }

    // Set by Login's constructor right after Impl is built; the renewer, which uses it, starts
    // only later from keepAliveEvery.
    Login* owner = nullptr;

    // With no cookie the outcome has Checked false and no error, and neither the service nor the
    // log is touched.
    CheckOutcome runCheck(std::string const& cookie) const {
        CheckOutcome c{cookie, {}, {}};
        if (cookie.empty()) return c;
        auto info = service.nav(cookie);
        if (!info) {
            c.error = info.error().text();
        } else if (info->Code == -101 || (info->Code == 0 && !info->IsLogin)) {
            // -101, or success without a login, means the service answered and rejects the cookie:
            // Checked true, IsLogin false.
            c.account.Checked = true;
        } else if (info->Code != 0) {
            c.error = "接口返回 " + info->Message + " (code=" + std::to_string(info->Code) + ")";
        } else {
            // Vip is true only for VipStatus 1.
            c.account = Account{true, true, cutUtf8(info->Uname, maxUname), info->VipStatus == 1};
        }
        if (!c.error.empty())
            logf("账号检查失败: {}", c.error);
        else if (c.account.IsLogin)
            logf("账号检查: Cookie 有效");
        else
            logf("账号检查: Cookie 无效或已过期");
        return c;
    }

    void checkLoop() {
        std::unique_lock lock(checkMu);
        for (;;) {
            checkCv.wait(lock, [this] { return stopping || requested > started; });
            if (stopping) return;
            // This one run answers every request up to now; requests made while it runs raise
            // requested past upTo and cause another run.
            std::uint64_t const upTo = requested;
            started = upTo;
            // The cookie is read when the run starts, not when it was requested, so a run checks
            // the cookie in force at that moment.
            std::string cookie = store.current();
            running = cookie;
            // checkMu is released for the network call, so check, account and new requests are not
            // blocked by it.
            lock.unlock();
            CheckOutcome c = runCheck(cookie);
            lock.lock();
            running.reset();
            last = std::move(c);
            finished = upTo;
            // Wakes every check waiting for a ticket up to upTo.
            checkCv.notify_all();
        }
    }
};

Login::Login(ServiceClient const& service, LoginCookieStore store)
    : impl_(std::make_unique<Impl>(service, std::move(store))) {
    // owner lets the renewer thread call back into renewIfDue.
    impl_->owner = this;
}

Login::~Login() = default;

// The service code and its picture are made before the lock is taken, so a slow request does not
// block polls, and a failure leaves the session list as it was.
Result<QrStart> Login::startQr() {
    auto code = impl_->service.qrGenerate();
    if (!code) return fail("获取二维码失败", code.error());
    auto image = qrImage(code->URL);
    if (!image) return tl::unexpected(image.error());
    Session s;
    s.key = newKey();
    s.serviceKey = std::move(code->Key);
    s.born = Clock::now();
    s.status = statusOf(QrState::Waiting);
    QrStart out{s.key, code->URL, std::move(*image)};
    std::lock_guard lock(impl_->sessionsMu);
    auto& all = impl_->sessions;
    auto const now = Clock::now();
    // Expired sessions go first so live ones are not evicted needlessly; if four remain, the front
    // one, which is the oldest since new ones are appended, makes room.
    std::erase_if(all, [&](Session const& old) { return now - old.born > sessionLife; });
    if (all.size() >= maxSessions) all.erase(all.begin());  // the oldest
    all.push_back(std::move(s));
    return out;
}

Result<QrStatus> Login::pollQr(std::string const& key) {
    std::string serviceKey;
    {
        std::lock_guard lock(impl_->sessionsMu);
        auto& all = impl_->sessions;
        auto it = std::find_if(all.begin(), all.end(), [&](Session const& s) { return s.key == key; });
        // An empty key is refused even if some session had one.
        if (key.empty() || it == all.end()) return fail("二维码不存在或已失效");
        QrState st = it->status.State;
        // Final states and polls already in flight return the stored status without a request.
        if (st == QrState::Done || st == QrState::Expired || it->polling) return it->status;
        // Past codeLife the code is marked expired locally; the service is not asked again.
        if (Clock::now() - it->born > codeLife) return it->status = statusOf(QrState::Expired);
        // Set before the lock is released, so a concurrent poll of the same key takes the early
        // return above.
        it->polling = true;
        serviceKey = it->serviceKey;
    }
    // Whatever comes of this poll, the session is found again by its key: a
    // fifth code may have pushed it out meanwhile.
    auto settle = [this, &key](std::optional<QrStatus> status) -> std::optional<QrStatus> {
        std::lock_guard lock(impl_->sessionsMu);
        auto& all = impl_->sessions;
        auto it = std::find_if(all.begin(), all.end(), [&](Session const& s) { return s.key == key; });
        // If the session was evicted meanwhile, nothing is updated and the status still goes back
        // to the caller.
        if (it == all.end()) return status;
        it->polling = false;
        if (!status) {
            all.erase(it);  // a code that went wrong is not asked about again
            return status;
        }
        it->status = *status;
        return status;
    };

    auto polled = impl_->service.qrPoll(serviceKey);
    if (!polled) {
        settle(std::nullopt);
        return fail("扫码登录失败", polled.error());
    }
    // Three codes map to states that settle stores; 0 goes on to read the login cookie, and any
    // other code drops the session.
    switch (polled->Code) {
        case 86101:
            return *settle(statusOf(QrState::Waiting));
        case 86090:
            return *settle(statusOf(QrState::Scanned));
        case 86038:
            return *settle(statusOf(QrState::Expired));
        case 0:
            break;
        default:
            settle(std::nullopt);
            return fail("扫码登录失败: " + polled->Message + " (code=" + std::to_string(polled->Code) + ")");
    }
    std::string cookie = loginCookieFrom(polled->SetCookie, polled->URL);
    if (cookie.empty()) {
        settle(std::nullopt);
        logf("扫码登录失败: 回答里没有可用的 SESSDATA");
        return fail("扫码登录失败: 没有拿到可用的登录 Cookie");
    }
    QrStatus done = statusOf(QrState::Done);
    // apply's warning goes with Done, so the page learns the cookie is in force but was not
    // stored.
    done.Warning = impl_->store.apply(cookie);
    // keepToken is optional; without it no refresh token is kept and renewIfDue finds none.
    if (impl_->store.keepToken) impl_->store.keepToken(polled->RefreshToken);
    logf("扫码登录成功");
    checkInBackground();
    return *settle(done);
}

void Login::checkInBackground() {
    {
        std::lock_guard lock(impl_->checkMu);
        // Raising requested is enough, because the checker's predicate looks for requested >
        // started.
        ++impl_->requested;
    }
    impl_->checkCv.notify_all();
}

Result<std::optional<Account>> Login::check() {
    std::string const cookie = impl_->store.current();
    // With no cookie in force no check is started and nothing is waited for.
    if (cookie.empty()) return std::nullopt;
    std::unique_lock lock(impl_->checkMu);
    auto& m = *impl_;
    // A check of this very cookie under way will do; otherwise ask for one.
    std::uint64_t const ticket = m.running == cookie ? m.started : ++m.requested;
    m.checkCv.notify_all();
    // Waits at most checkWait. Example: a run for this cookie under way with started 5 gives
    // ticket 5, which is done when finished reaches 5; otherwise requested goes from 5 to 6 and
    // the next run answers it. On stopping the wait ends early and last is read as it stands.
    if (!m.checkCv.wait_for(lock, checkWait, [&] { return m.stopping || m.finished >= ticket; }))
        return fail("账号检查失败: 检查超时");
    if (!m.last || m.last->cookie != cookie) return std::nullopt;  // replaced meanwhile
    // An error means the service could not be asked; a rejection is told apart on the next line.
    if (!m.last->error.empty()) return fail("账号检查失败: " + m.last->error);
    if (!m.last->account.IsLogin) return fail(cookieRejectedText);
    return m.last->account;
}

std::optional<Account> Login::account() const {
    std::string const cookie = impl_->store.current();
    std::lock_guard lock(impl_->checkMu);
    // account never starts a check; it only reports the last outcome when that outcome belongs to
    // the current cookie.
    if (cookie.empty() || !impl_->last || impl_->last->cookie != cookie) return std::nullopt;
    return impl_->last->account;
}

namespace {

// The value of cookie `name` in a Cookie header text.
std::string cookieNamed(std::string_view cookie, std::string_view name) {
    // Example: in "a=1; bili_jct=xyz" with name bili_jct, the second pair is trimmed and "xyz"
    // returned; "bili_jctx=1" does not match because the byte after the name must be '='. Empty
    // when absent.
    while (!cookie.empty()) {
        size_t end = cookie.find(';');
        std::string_view pair = trimmedBlanks(cookie.substr(0, end));
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
        if (end == std::string_view::npos) break;
        cookie.remove_prefix(end + 1);
    }
    return {};
}

// Two lowercase digits per byte, high nibble first: 0xA3 gives "a3".
std::string lowerHex(std::span<std::uint8_t const> bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace

Result<bool> Login::renewIfDue() {
    auto& m = *impl_;
    // Held for the whole call, so a renewal from the renewer thread and a direct call cannot both
    // swap the cookie.
    std::lock_guard renewing(m.renewMu);
    auto said = [&](KeepAliveState state, std::string message) {
        std::lock_guard lock(m.keepAliveMu);
        m.keepAlive = {state, std::move(message)};
    };
    std::string const cookie = m.store.current();
    std::string const csrf = cookieNamed(cookie, "bili_jct");
    // A store without a token function counts as having no token.
    std::string const token = m.store.token ? m.store.token() : std::string();
    // A pasted cookie without its token cannot be renewed; nothing to say.
    if (cookie.empty() || csrf.empty() || token.empty()) return false;

    auto info = m.service.cookieInfo(cookie, csrf);
    if (!info) {
        // Failed is recorded and the error returned; the old cookie stays in force.
        said(KeepAliveState::Failed, "无法确认登录是否需要续期：" + info.error().text());
        return tl::unexpected(info.error());
    }
    if (!info->Refresh) {
        said(KeepAliveState::Fine, "登录有效，暂不需要续期");
        return false;
    }
    // A key from the store takes the place of the built-in one.
    std::vector<std::uint8_t> const key = m.store.refreshKey ? m.store.refreshKey() : serviceRefreshKey();
    std::string const plain = "refresh_" + std::to_string(info->Timestamp);
    // The exponent bytes 01 00 01 are 65537, big-endian; the plain text is "refresh_" and the
    // service's timestamp in decimal.
    auto sealed = platform::rsaOaepSha256(key, std::vector<std::uint8_t>{0x01, 0x00, 0x01},
                                          std::span(reinterpret_cast<std::uint8_t const*>(plain.data()), plain.size()));
    // Each later failure shows renewRefusedText in the view while returning the error itself.
    auto refused = [&](Error const& why) -> Result<bool> {
        said(KeepAliveState::Failed, renewRefusedText);
        return tl::unexpected(why);
    };
    if (!sealed) return refused(sealed.error());
    // The sealed bytes are sent as lowercase hex.
    auto pageCsrf = m.service.refreshCsrf(cookie, lowerHex(*sealed));
    if (!pageCsrf) return refused(pageCsrf.error());
    auto renewed = m.service.refreshLogin(cookie, csrf, *pageCsrf, token);
    if (!renewed) return refused(renewed.error());
    // With an empty url the fresh cookie comes from Set-Cookie only.
    std::string const fresh = loginCookieFrom(renewed->SetCookie, {});
    if (fresh.empty()) return refused(Error("续期的回答里没有可用的登录 Cookie"));
    std::string const warning = m.store.apply(fresh);
    // The new token is kept right after the new cookie is applied, so both belong to the same
    // login.
    if (m.store.keepToken) m.store.keepToken(renewed->RefreshToken);
    // The new login is in force already; the old session's end is the
    // service's affair, and a failure of it is only logged.
    if (auto confirmed = m.service.confirmRefresh(fresh, cookieNamed(fresh, "bili_jct"), token); !confirmed)
        logf("登录续期: 确认失败: {}", confirmed.error().text());
    logf("登录已自动续期");
    // The store's warning is appended to the message, as pollQr passes it with Done.
    said(KeepAliveState::Renewed, warning.empty() ? "登录已自动续期" : "登录已自动续期，但" + warning);
    // account reports nothing for the new cookie until this background run ends.
    checkInBackground();
    return true;
}

void Login::keepAliveEvery(std::chrono::seconds period) {
    auto& m = *impl_;
    // A second call is ignored, its period included.
    if (m.renewer.joinable()) return;
    m.renewPeriod = period;
    // Captures Impl by reference; ~Impl joins the thread before Impl goes away.
    m.renewer = std::thread([&m] { m.renewLoop(); });
}

KeepAlive Login::keepAlive() const {
    std::lock_guard lock(impl_->keepAliveMu);
    // A copy is returned under keepAliveMu, so a renewal cannot change it halfway through the
    // read.
    return impl_->keepAlive;
}

}  // namespace vd
