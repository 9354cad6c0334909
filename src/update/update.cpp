#include "update/update.h"

#include <charconv>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "common/json.h"
#include "common/strings.h"
#include "service/service.h"
#include "settings/settings.h"

namespace vd {

// Found by the JSON reader through argument-dependent lookup, so it lives
// beside the record rather than in the unnamed namespace.
Result<void> decodeFields(json::ObjectReader& r, updateInfo& u);
Result<void> decodeFields(json::ObjectReader& r, updateInfo& u) {
    return r.field("version", u.Version).field("url", u.URL).field("notes", u.Notes).result();
}

namespace {

constexpr long checkTimeoutMs = 8000;      // the whole exchange
constexpr size_t bodyLimit = 1024 * 1024;  // bytes of the version file read

std::mutex updateMu;
UpdateSnapshot updateState;

struct CurlUrl {
    CURLU* h = curl_url();
    CurlUrl() = default;
    CurlUrl(CurlUrl const&) = delete;
    CurlUrl& operator=(CurlUrl const&) = delete;
    ~CurlUrl() { curl_url_cleanup(h); }

    [[nodiscard]] std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (!h || curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

struct Exchange {
    CURL* curl = nullptr;
    std::string body;
    bool capped = false;       // the body went past the limit and was cut
    bool gotResponse = false;  // the headers of the final answer arrived
};

size_t onBody(char* data, size_t, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t room = bodyLimit - x->body.size();
    x->body.append(data, std::min(room, n));
    if (n > room) {
        x->capped = true;
        return 0;  // stops the transfer; what was read is what counts
    }
    return n;
}

size_t onHeader(char* data, size_t, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    // The empty line ends one answer's headers; a redirect is followed, so
    // only an answer that is not one is the response.
    if (n == 2 && data[0] == '\r' && data[1] == '\n') {
        long code = 0;
        curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &code);
        bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
        if (code >= 200 && !redirect) x->gotResponse = true;
    }
    return n;
}

void store(std::string err, std::optional<updateInfo> info = std::nullopt) {
    setUpdateState(true, std::move(err), std::move(info));
}

bool isWebAddress(std::string const& url) {
    CurlUrl u;
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
    auto scheme = u.get(CURLUPART_SCHEME);
    auto host = u.get(CURLUPART_HOST);
    return scheme && (*scheme == "http" || *scheme == "https") && host && !host->empty();
}

// The decimal integer at the start of a segment; 0 when there is none or it
// does not fit.
std::int64_t segmentValue(std::string_view s) {
    size_t i = 0;
    while (i < s.size() &&
           (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return 0;
    std::string digits = (negative ? "-" : "") + std::string(s.substr(start, i - start));
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return ec == std::errc{} ? v : 0;
}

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

UpdateSnapshot updateSnapshot() {
    std::lock_guard lock(updateMu);
    return updateState;
}

void setUpdateState(bool tried, std::string err, std::optional<updateInfo> info) {
    std::lock_guard lock(updateMu);
    updateState = UpdateSnapshot{tried, std::move(err), std::move(info)};
}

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
    std::string ref = trimSpace(reference);
    if (ref.empty()) return base;
    if (ref.find("://") != std::string::npos) return ref;
    CurlUrl u;
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return ref;
    if (!u.get(CURLUPART_SCHEME)) return ref;
    if (ref.front() == '#') {
        // A fragment alone keeps the whole base; this libcurl would drop the
        // base's last path segment for it.
        if (curl_url_set(u.h, CURLUPART_FRAGMENT, ref.c_str() + 1, 0) != CURLUE_OK) return ref;
        return u.get(CURLUPART_URL).value_or(ref);
    }
    // Setting a reference on a handle that holds an address resolves it
    // against that address.
    if (curl_url_set(u.h, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return ref;
    return u.get(CURLUPART_URL).value_or(ref);
}

void checkUpdate() {
    std::string address = settings().effectiveUpdateURL();
    if (address.empty()) return store({});

    static std::once_flag curlInit;
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    CurlUrl url;
    if (!url.h) return store("out of memory");
    if (auto rc = curl_url_set(url.h, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        return store(curl_url_strerror(rc));

    Exchange x;
    x.curl = curl_easy_init();
    if (!x.curl) return store("连接更新服务器失败");
    curl_easy_setopt(x.curl, CURLOPT_CURLU, url.h);
    curl_easy_setopt(x.curl, CURLOPT_USERAGENT, userAgent);
    curl_easy_setopt(x.curl, CURLOPT_TIMEOUT_MS, checkTimeoutMs);
    curl_easy_setopt(x.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(x.curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(x.curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(x.curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(x.curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(x.curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(x.curl, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(x.curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(x.curl, CURLOPT_HEADERDATA, &x);
    CURLcode rc = curl_easy_perform(x.curl);
    curl_easy_cleanup(x.curl);

    // The status code is not looked at: an error page is judged by its body.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.capped))
        return store(x.gotResponse ? "读取更新信息失败" : "连接更新服务器失败");

    // The whole file must be one value; only white space may follow it.
    auto doc = json::parseWhole(stripBOM(x.body));
    if (!doc) return store("更新信息格式不正确");
    updateInfo info;
    if (!json::read(*doc, info)) return store("更新信息格式不正确");
    if (info.Version.empty()) return store("更新信息缺少 version 字段");
    if (!versionNewer(info.Version, appVersion)) return store({});
    info.URL = resolveURL(address, info.URL);
    // The page turns the address into a link: anything but a web address
    // (javascript:, file:, data:) is refused rather than shown.
    if (!isWebAddress(info.URL)) return store("更新信息格式不正确");
    store({}, std::move(info));
}

std::string siteURL() {
    CurlUrl u;
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, defaultUpdateURL().c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return {};
    auto scheme = u.get(CURLUPART_SCHEME);
    auto host = u.get(CURLUPART_HOST);
    auto port = u.get(CURLUPART_PORT);
    if (!scheme || !host || host->empty()) return {};
    return *scheme + "://" + *host + (port ? ":" + *port : "") + "/";
}

}  // namespace vd
