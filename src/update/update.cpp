/*
 * Fetches and judges the version file. `check` fetches the address, parses one JSON record,
 * compares its version with appVersion and resolves its link. It stores the outcome under the
 * mutex, where `snapshot` reads it. Every path through `check` stores exactly one outcome with
 * `tried` set, so a snapshot taken after a check never shows it untried. Versions are compared by
 * splitting on dots and comparing each segment's leading integer.
 */
#include "update/update.h"

#include <charconv>
#include <mutex>
#include <vector>

#include "net/net.h"

#include "common/json.h"
#include "common/strings.h"

namespace vd {

Result<void> decodeFields(json::ObjectReader& r, updateInfo& u) {
    eachUpdateField(u, [&](char const* key, auto& field) { r.field(key, field); });
    return r.result();
}

json::Value toJSON(updateInfo const& u) {
    json::Value v = json::Value::object();
    eachUpdateField(u, [&](char const* key, auto const& field) { v[key] = field; });
    return v;
}

std::string defaultUpdateURL() {
    // A build-time macro, so each build carries its own default.
    return VD_DEFAULT_UPDATE_URL;
}

std::string updateAddress(std::optional<std::string> const& configured) {
    return net::completeURL(configured ? *configured : defaultUpdateURL(), "/version.json");
}

namespace {

// Bounds passed to the fetch: the total time and the most body bytes read.
constexpr long checkTimeoutMs = 8000;      // the whole exchange
constexpr size_t bodyLimit = 1024 * 1024;  // bytes of the version file read

// The decimal integer at the start of a segment; 0 when there is none or it
// does not fit.
std::int64_t segmentValue(std::string_view s) {
    // Skips leading white space and takes one sign, then the digits. " 12rc1" gives 12, "-3" gives
    // -3, "rc" gives 0, and twenty nines give 0 because from_chars reports them out of range.
    size_t i = 0;
    while (i < s.size() &&
           (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return 0;
    // The digits are copied with only a minus sign, because std::from_chars accepts a leading '-'
    // but not '+'.
    std::string digits(negative ? "-" : "");
    digits.append(s.substr(start, i - start));
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return ec == std::errc{} ? v : 0;
}

// Trims, drops one leading 'v' and splits on every dot. "v1.2" gives {"1","2"}, "" gives {""} and
// "1..2" gives {"1","","2"}. The views point into `hold`, which must outlive them.
std::vector<std::string_view> segments(std::string_view v, std::string& hold) {
    hold = trimSpace(v);
    std::string_view s = hold;
    if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    std::vector<std::string_view> out;
    for (;;) {
        size_t dot = s.find('.');
        out.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return out;
}

}  // namespace

UpdateChecker::UpdateChecker(net::Client& net) : net_(net) {}

UpdateSnapshot UpdateChecker::snapshot() const {
    std::lock_guard lock(mu_);
    return state_;
}

void UpdateChecker::set(bool tried, std::string err, std::optional<updateInfo> info) {
    std::lock_guard lock(mu_);
    state_ = UpdateSnapshot{tried, std::move(err), std::move(info)};
}

// Missing segments count as 0, so "1.2" and "1.2.0" are equal and neither is newer. "1.10" is
// newer than "1.9". The first differing segment decides.
bool versionNewer(std::string_view a, std::string_view b) {
    std::string holdA, holdB;
    auto sa = segments(a, holdA);
    auto sb = segments(b, holdB);
    for (size_t i = 0; i < sa.size() || i < sb.size(); ++i) {
        std::int64_t va = i < sa.size() ? segmentValue(sa[i]) : 0;
        std::int64_t vb = i < sb.size() ? segmentValue(sb[i]) : 0;
        if (va != vb) return va > vb;
    }
    return false;
}

std::string resolveURL(std::string const& base, std::string_view reference) {
    return net::resolveURL(base, reference);
}

void UpdateChecker::check(std::string const& address) {
    auto store = [this](std::string err, std::optional<updateInfo> info = std::nullopt) {
        set(true, std::move(err), std::move(info));
    };
    // An empty address records a tried check with no error and no info.
    if (address.empty()) return store({});
    if (std::string bad = net::urlError(address); !bad.empty()) return store(bad);
    net::Options o;
    o.timeout = std::chrono::milliseconds(checkTimeoutMs);
    auto got = net_.fetch(address, o, bodyLimit);
    // The status code is not looked at: an error page is judged by its body.
    if (got.error) return store(got.error->answered ? "读取更新信息失败" : "连接更新服务器失败");
    std::string const& body = got.reply->body;

    // The whole file must be one value; only white space may follow it.
    auto doc = json::parseWhole(stripBOM(body));
    if (!doc) return store("更新信息格式不正确");
    updateInfo info;
    if (!json::read(*doc, info)) return store("更新信息格式不正确");
    if (info.Version.empty()) return store("更新信息缺少 version 字段");
    // A version equal to or older than the running one is stored just like an empty address:
    // tried, with no error and no info.
    if (!versionNewer(info.Version, appVersion)) return store({});
    // A relative link in the file is resolved against the version file's own address.
    info.URL = resolveURL(address, info.URL);
    // The page turns the address into a link: anything but a web address
    // (javascript:, file:, data:) is refused rather than shown.
    if (!net::parseAddress(info.URL)) return store("更新信息格式不正确");
    store({}, std::move(info));
}

std::string siteURL() {
    auto a = net::parseAddress(defaultUpdateURL());
    if (!a) return {};
    // Keeps the scheme and host, adds ":" and the port only when the address has one, and drops
    // the path.
    return a->scheme + "://" + a->host + (a->port.empty() ? "" : ":" + a->port) + "/";
}

}  // namespace vd
