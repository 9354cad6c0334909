#include "net/net.h"

#include "common/strings.h"
#include "platform/platform.h"

#include <array>
#include <charconv>
#include <mutex>

#include <curl/curl.h>

namespace vd::net {
namespace {

// Redirects are followed here rather than by libcurl, so that every hop
// passes the same scheme check and gets its own cookie decision.
constexpr size_t redirectPageCap = 65536;

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
        if (a != b) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

// A value that could end its header line and start another.
bool headerSafe(std::string_view v) {
    return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct UrlHandle {
    CURLU* h = curl_url();
    UrlHandle() = default;
    UrlHandle(UrlHandle const&) = delete;
    UrlHandle& operator=(UrlHandle const&) = delete;
    ~UrlHandle() { curl_url_cleanup(h); }
    [[nodiscard]] std::optional<std::string> get(CURLUPart part) const {
        char* out = nullptr;
        if (!h || curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

// The DNS and TLS session caches shared by all handles. libcurl's shared
// connection cache is not safe between concurrent threads; connections are
// kept by the pooled handles instead.
class SharedCache {
public:
    SharedCache() {
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCache::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCache::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~SharedCache() { curl_share_cleanup(share_); }
    SharedCache(SharedCache const&) = delete;
    SharedCache& operator=(SharedCache const&) = delete;
    [[nodiscard]] CURLSH* get() const { return share_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<SharedCache*>(self)->mu_[slot(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<SharedCache*>(self)->mu_[slot(data)].unlock();
    }
    static size_t slot(curl_lock_data data) {
        auto i = static_cast<size_t>(data);
        return i < kSlots ? i : 0;
    }
    static constexpr size_t kSlots = CURL_LOCK_DATA_LAST;
    std::array<std::mutex, kSlots> mu_;
    CURLSH* share_ = nullptr;
};

// One request's state, shared with libcurl's callbacks over all its hops.
struct Exchange {
    CURL* curl = nullptr;
    Sink* sink = nullptr;
    Head head;                 // of the answer being received
    std::string location;      // its Location header
    bool redirecting = false;  // the answer being received is a redirect
    size_t discarded = 0;      // bytes of the redirect's own page
    bool redirectCut = false;  // its page was too long to read to the end
    bool answered = false;
    bool ended = false;
    bool cancelled = false;  // ended by the cancel flag
    std::atomic<bool> const* cancel = nullptr;
    bool keepSetCookie = false;
    bool keepRedirect = false;

    void reset() {
        head = Head{};
        discarded = 0;
        redirectCut = false;
        location.clear();
        redirecting = false;
    }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t const n = size * count;
    std::string_view line(data, n);
    if (x->answered) return n;  // trailers
    if (startsWithNoCase(line, "HTTP/")) {
        x->reset();
        return n;
    }
    if (startsWithNoCase(line, "location:")) {
        x->location = std::string(trimmed(line.substr(9)));
        return n;
    }
    if (startsWithNoCase(line, "content-range:")) {
        x->head.contentRange = std::string(trimmed(line.substr(14)));
        return n;
    }
    if (x->keepSetCookie && startsWithNoCase(line, "set-cookie:")) {
        auto value = trimmed(line.substr(11));
        if (x->head.setCookie.size() < maxSetCookies && value.size() <= maxSetCookieBytes)
            x->head.setCookie.emplace_back(value);
        return n;
    }
    if (line != "\r\n" && line != "\n") return n;
    long status = 0;
    curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status / 100 == 1) return n;  // an interim answer; the real one follows
    if (isRedirect(status) && !x->location.empty()) {
        if (!x->keepRedirect) {
            x->redirecting = true;
            return n;
        }
        x->head.location = x->location;
    }
    x->head.status = status;
    curl_off_t length = -1;
    curl_easy_getinfo(x->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    x->head.length = length;
    x->answered = true;
    if (!x->sink->begin(x->head)) {
        x->ended = true;
        return 0;
    }
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t const n = size * count;
    if (x->redirecting) {
        // The redirect's own page is not read: a host could send one without
        // end and hold the transfer before any watcher looks at it.
        x->discarded += n;
        if (x->discarded <= redirectPageCap) return n;
        x->redirectCut = true;
        return 0;
    }
    if (x->ended) return 0;
    if (!x->sink->write(data, n)) {
        x->ended = true;
        return 0;
    }
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* x = static_cast<Exchange*>(user);
    if (x->cancel && x->cancel->load()) {
        x->ended = true;
        x->cancelled = true;
        return 1;
    }
    if (x->sink->stopRequested()) {
        x->ended = true;
        return 1;
    }
    return 0;
}

bool unreachableCode(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return true;
        default:
            return false;
    }
}

// What a SOCKS5 proxy's refusal means, in the user's words.
char const* socksFailure(long code) {
    switch (code) {
        case CURLPX_USER_REJECTED:
            return proxyAuthRefusedText;
        case CURLPX_NO_AUTH:
            return "代理要求的认证方式这里不支持（可能需要用户名和密码）";
        case CURLPX_REPLY_CONNECTION_REFUSED:
            return "代理连不上目标主机：连接被拒绝";
        case CURLPX_REPLY_HOST_UNREACHABLE:
        case CURLPX_REPLY_NETWORK_UNREACHABLE:
            return "代理连不上目标主机：网络不可达";
        case CURLPX_REPLY_TTL_EXPIRED:
            return "代理连不上目标主机：超时";
        case CURLPX_REPLY_NOT_ALLOWED:
            return "代理的规则不允许连接这个主机";
        case CURLPX_LONG_HOSTNAME:
            return "主机名太长，SOCKS5 代理无法转交";
        default:
            return "代理出错（SOCKS5）";
    }
}

// What went wrong, in words the user can act on, then libcurl's own text as
// the detail for whoever reads the log or reports the problem.
std::string failureText(CURL* h, CURLcode rc, char const* detail, Proxy const& via) {
    char const* what = "网络错误";
    // A proxy that would not open the tunnel answered the CONNECT itself;
    // libcurl reports that as a failed receive. Some proxies (tinyproxy)
    // answer wrong credentials with 401 rather than 407.
    long tunnel = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            what = "超时，对方没有在限定时间内应答";
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
            what = "无法解析域名（DNS 查询失败，请检查网络连接和地址）";
            break;
        case CURLE_COULDNT_RESOLVE_PROXY:
            what = "无法解析代理服务器的域名";
            break;
        case CURLE_COULDNT_CONNECT: {
            long err = 0;
            curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &err);
            switch (platform::connectFailureOf(err)) {
                case platform::ConnectFailure::Refused:
                    what = "连接被拒绝（对方没有在这个端口上提供服务）";
                    break;
                case platform::ConnectFailure::Unreachable:
                    what = "网络不可达";
                    break;
                case platform::ConnectFailure::TimedOut:
                    what = "连接超时";
                    break;
                case platform::ConnectFailure::Other:
                    what = "无法连接到服务器";
                    break;
            }
            break;
        }
        case CURLE_SSL_CONNECT_ERROR:
            what = "TLS 握手失败，无法建立安全连接";
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
            what = "TLS 证书校验失败（证书不受信任、已过期或与域名不符）";
            break;
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
            what = "TLS/证书错误";
            break;
        case CURLE_SEND_ERROR:
            what = "发送数据时连接断开";
            break;
        case CURLE_RECV_ERROR:
            what = "接收数据时连接断开";
            break;
        case CURLE_GOT_NOTHING:
            what = "服务器没有返回任何数据就断开了连接";
            break;
        case CURLE_PARTIAL_FILE:
            what = "连接提前结束，数据没有收全";
            break;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            what = "服务器的应答不合 HTTP 规范";
            break;
        case CURLE_BAD_CONTENT_ENCODING:
            what = "应答的压缩数据无法解开";
            break;
        case CURLE_OUT_OF_MEMORY:
            what = "内存不足";
            break;
        case CURLE_PROXY: {
            long code = 0;
            curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &code);
            what = socksFailure(code);
            break;
        }
        default:
            break;
    }
    std::string text = what;
    if (tunnel == 407 || tunnel == 401)
        text = proxyAuthRefusedText;
    else if (tunnel >= 300)
        text = "代理拒绝建立通往目标主机的隧道（HTTP " + std::to_string(tunnel) + "）";
    text += ": ";
    text += detail[0] ? std::string(detail) : std::string(curl_easy_strerror(rc));
    // libcurl's detail is its own text and not ours to vouch for: should a
    // version ever quote the proxy with its password, the password does not
    // reach the log or the page.
    if (via.mode == Proxy::Mode::Via && via.password.size() >= 3) {
        for (size_t at = text.find(via.password); at != std::string::npos; at = text.find(via.password, at))
            text.replace(at, via.password.size(), maskedPassword);
    }
    return text;
}

// Whether the environment sends a plain http request for `host` to a
// proxy, read as libcurl reads it and erring towards yes: http_proxy (only
// in lower case: libcurl ignores HTTP_PROXY, which a web server may set for
// its scripts from a request's "Proxy:" header), else all_proxy or
// ALL_PROXY; no_proxy (else NO_PROXY) exempts the host only when it is "*"
// or lists the host exactly, which every libcurl matches alike.
bool environmentProxiesHttp(std::string_view host) {
    auto named = [](char const* name) {
        auto v = platform::environmentValue(name);
        return v && !v->empty();
    };
    if (!named("http_proxy") && !named("all_proxy") && !named("ALL_PROXY")) return false;
    auto exempt = platform::environmentValue("no_proxy");
    if (!exempt) exempt = platform::environmentValue("NO_PROXY");
    if (!exempt) return true;
    std::string bare(host);
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    for (char& c : bare)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    std::string_view list = *exempt;
    if (trimSpace(list) == "*") return false;
    while (!list.empty()) {
        size_t const end = list.find_first_of(", \t");
        std::string token(list.substr(0, end));
        for (char& c : token)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (!token.empty() && token == bare) return false;
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return true;
}

// "scheme:" at the start, as RFC 3986 spells a scheme; anything else is a
// reference relative to some base ("/login?next=https://x" among them).
bool hasScheme(std::string_view ref) {
    size_t colon = ref.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(ref[0])) return false;
    for (size_t i = 1; i < colon; ++i) {
        char c = ref[i];
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(HeaderList const&) = delete;
    HeaderList& operator=(HeaderList const&) = delete;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(std::string const& h) { list = curl_slist_append(list, h.c_str()); }
};

class Collector final : public Sink {
public:
    explicit Collector(size_t cap) : cap_(cap) {}
    bool begin(Head const&) override { return true; }
    bool write(char const* data, size_t n) override {
        size_t room = cap_ - body.size();
        if (n > room) {
            body.append(data, room);
            capped = true;
            return false;  // the rest stays unread
        }
        body.append(data, n);
        return true;
    }
    std::string body;
    bool capped = false;

private:
    size_t cap_;
};

}  // namespace

std::optional<Address> parseAddress(std::string const& url) {
    UrlHandle u;
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto scheme = u.get(CURLUPART_SCHEME);
    auto host = u.get(CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    for (char& c : *scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (*scheme != "http" && *scheme != "https") return std::nullopt;
    Address a{*scheme, *host, u.get(CURLUPART_PORT).value_or("")};
    return a;
}

bool isLoopbackHost(std::string_view host) {
    std::string lower(host);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (lower == "localhost" || lower == "[::1]" || lower == "::1") return true;
    // 127.a.b.c with four decimal parts, each 0–255: anything else with
    // this prefix is a name that resolves wherever its owner wants.
    std::string_view s = lower;
    int parts = 0;
    int first = -1;
    while (true) {
        size_t dot = s.find('.');
        std::string_view part = s.substr(0, dot);
        if (part.empty() || part.size() > 3) return false;
        int v = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (ec != std::errc{} || end != part.data() + part.size() || v > 255) return false;
        if (parts == 0) first = v;
        ++parts;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return parts == 4 && first == 127;
}

bool cookieAllowed(std::string const& url) {
    auto a = parseAddress(url);
    if (!a) return false;
    return a->scheme == "https" || isLoopbackHost(a->host);
}

bool cookieAllowed(std::string const& url, Proxy const& via) {
    auto a = parseAddress(url);
    if (!a) return false;
    if (a->scheme == "https") return true;
    if (!isLoopbackHost(a->host)) return false;
    switch (via.mode) {
        case Proxy::Mode::None:
            return true;
        case Proxy::Mode::Via:
            return false;
        case Proxy::Mode::System:
            return !environmentProxiesHttp(a->host);
    }
    return false;
}

std::string resolveURL(std::string const& base, std::string_view reference) {
    std::string ref = trimSpace(reference);
    if (ref.empty()) return base;
    if (hasScheme(ref)) return ref;
    UrlHandle u;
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

std::string urlError(std::string const& url) {
    UrlHandle u;
    if (!u.h) return "out of memory";
    CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    return rc == CURLUE_OK ? std::string() : std::string(curl_url_strerror(rc));
}

std::string hostOf(std::string const& url) {
    UrlHandle u;
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return url;
    auto host = u.get(CURLUPART_HOST);
    if (!host || host->empty()) return url;
    if (auto port = u.get(CURLUPART_PORT)) return *host + ":" + *port;
    return *host;
}

std::string formEncoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

std::string completeURL(std::string_view text, std::string_view defaultPath) {
    std::string s = trimSpace(text);
    if (s.empty()) return {};
    if (s.find("://") == std::string::npos) s = "https://" + s;
    UrlHandle u;
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return s;
    auto host = u.get(CURLUPART_HOST);
    if (!host || host->empty()) return s;
    auto path = u.get(CURLUPART_PATH);
    if (!path || path->empty() || *path == "/") {
        std::string const want(defaultPath);
        if (curl_url_set(u.h, CURLUPART_PATH, want.c_str(), 0) != CURLUE_OK) return s;
    }
    return u.get(CURLUPART_URL).value_or(s);
}

struct Client::Impl {
    SharedCache cache;
    mutable std::mutex mu;
    std::vector<CURL*> idle;  // handles with their open connections
    // Counts the changes of the proxy: a handle taken before the latest one
    // holds connections made the old way and is not pooled again.
    std::uint64_t generation = 0;
    Proxy proxy;
    std::shared_ptr<std::string const> caBundle;  // null: the system's own

    struct Taken {
        CURL* h = nullptr;
        std::uint64_t generation = 0;
    };
    Taken take() {
        {
            std::lock_guard lock(mu);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                curl_easy_reset(h);  // keeps the connections, drops the options
                return {h, generation};
            }
        }
        CURL* h = curl_easy_init();
        std::lock_guard lock(mu);
        return {h, generation};
    }
    void give(Taken t) {
        std::lock_guard lock(mu);
        if (idle.size() < 8 && t.generation == generation)
            idle.push_back(t.h);
        else
            curl_easy_cleanup(t.h);
    }
    ~Impl() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }
};

void Client::setProxy(Proxy proxy) {
    std::vector<CURL*> dropped;
    {
        std::lock_guard lock(impl_->mu);
        impl_->proxy = std::move(proxy);
        ++impl_->generation;
        // Their connections (and tunnels, authenticated with the old
        // credentials) go with them.
        dropped.swap(impl_->idle);
    }
    for (CURL* h : dropped) curl_easy_cleanup(h);
}

Proxy Client::proxy() const {
    std::lock_guard lock(impl_->mu);
    return impl_->proxy;
}

void Client::trustAlso(std::string pem) {
    // CURLOPT_CAINFO_BLOB takes the place of the system's bundle, so the
    // bundle libcurl would have read goes in front of the added certificates.
    std::string bundle;
    if (CURL* h = curl_easy_init()) {
        char* path = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_CAINFO, &path) == CURLE_OK && path && *path) {
            if (auto system = platform::readFile(path)) bundle = std::move(*system);
        }
        curl_easy_cleanup(h);
    }
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    bundle += pem;
    auto shared = std::make_shared<std::string const>(std::move(bundle));
    std::lock_guard lock(impl_->mu);
    impl_->caBundle = std::move(shared);
}

Client::Client() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    impl_ = std::make_unique<Impl>();
}

Client::~Client() = default;

Outcome Client::stream(std::string const& firstURL, Options const& o, Sink& sink) {
    Outcome out;
    if (!headerSafe(o.referer)) {
        out.error = "Referer 含有不能放进请求头的字符";
        return out;
    }
    if (!headerSafe(o.cookie)) {
        out.error = "Cookie 含有不能放进请求头的字符";
        return out;
    }
    Proxy via;
    std::shared_ptr<std::string const> caBundle;
    {
        std::lock_guard lock(impl_->mu);
        via = o.proxy ? *o.proxy : impl_->proxy;
        caBundle = impl_->caBundle;
    }
    if (via.mode == Proxy::Mode::Via && (!headerSafe(via.user) || !headerSafe(via.password))) {
        out.error = "代理的用户名或密码含有不能发送的字符";
        return out;
    }
    std::string const proxyEndpoint = via.endpoint();
    Impl::Taken taken = impl_->take();
    CURL* h = taken.h;
    if (!h) {
        out.error = "无法创建请求";
        return out;
    }
    auto const deadline = std::chrono::steady_clock::now() + o.timeout;
    std::string const range = std::to_string(o.from) + "-";
    std::string url = firstURL;
    Exchange x;
    x.curl = h;
    x.sink = &sink;
    x.keepSetCookie = o.keepSetCookie;
    x.keepRedirect = o.keepRedirect;
    char detail[CURL_ERROR_SIZE] = {0};

    // The cookie goes only to the origin first asked (scheme, host and port
    // alike): a redirect elsewhere, even to another https host or another
    // local port, is followed without it.
    auto const origin = parseAddress(firstURL);
    bool cookieKept = origin.has_value();
    for (int hop = 0;; ++hop) {
        if (!parseAddress(url)) {
            out.error = hop == 0 ? "不支持的地址（只允许 http 和 https）: " + url
                                 : "重定向到不支持的地址（只允许 http 和 https）: " + url;
            break;
        }
        if (hop > o.maxRedirects) {
            out.error = "重定向次数过多";
            break;
        }
        long remainingMs = 0;
        if (o.timeout.count() > 0) {
            remainingMs = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (remainingMs <= 0) {
                out.error = "请求超时";
                out.unreachable = true;
                break;
            }
        }
        if (hop > 0 && o.form) {
            out.error = "提交的请求被重定向，未跟随";
            break;
        }
        HeaderList headers;
        headers.add("Accept:");  // libcurl's default is not ours to send
        if (o.form) headers.add("Content-Type: application/x-www-form-urlencoded");
        if (!o.referer.empty()) headers.add("Referer: " + o.referer);
        if (hop > 0 && cookieKept) {
            auto here = parseAddress(url);
            cookieKept =
                here && here->scheme == origin->scheme && here->host == origin->host && here->port == origin->port;
        }
        if (!o.cookie.empty() && cookieKept && cookieAllowed(url, via)) headers.add("Cookie: " + o.cookie);

        curl_easy_reset(h);
        detail[0] = 0;
        x.reset();
        x.cancel = o.cancel;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_SHARE, impl_->cache.get());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // A proxy's "Connection established" is not the answer.
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, o.userAgent.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
        switch (via.mode) {
            case Proxy::Mode::System:
                break;  // libcurl reads the environment itself
            case Proxy::Mode::None:
                curl_easy_setopt(h, CURLOPT_PROXY, "");  // the environment's proxy too
                break;
            case Proxy::Mode::Via:
                curl_easy_setopt(h, CURLOPT_PROXY, proxyEndpoint.c_str());
                // Every host goes through it, whatever no_proxy lists: the
                // user named this proxy for this program.
                curl_easy_setopt(h, CURLOPT_NOPROXY, "");
                if (!via.user.empty()) {
                    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, via.user.c_str());
                    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, via.password.c_str());
                }
                break;
        }
        if (o.proxy) {
            // A proxy on trial is judged on its own connections: a pooled
            // tunnel opened with other credentials would pass any password.
            curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        }
        if (caBundle) {
            curl_blob blob{const_cast<char*>(caBundle->data()), caBundle->size(), CURL_BLOB_COPY};
            curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
            curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
        }
        if (o.from > 0) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
        if (o.form) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.form->size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, o.form->data());
        }
        if (o.maxBytesPerSecond > 0)
            curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(o.maxBytesPerSecond));
        if (remainingMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, remainingMs);
        if (o.idleLimit.count() > 0) {
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.idleLimit.count()));
        }
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);

        CURLcode rc = curl_easy_perform(h);
        if (rc == CURLE_OK && !x.answered && !x.redirecting) {
            // An answer without a body and without a header end seen by the
            // callback (HTTP/0.9-like or empty): take the status as it is.
            long status = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            x.head.status = status;
            x.answered = true;
            if (!sink.begin(x.head)) x.ended = true;
        }
        if (x.redirecting && (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && x.redirectCut))) {
            url = resolveURL(url, x.location);
            continue;
        }
        if (rc != CURLE_OK && !x.ended) {
            out.error = failureText(h, rc, detail, via);
            out.unreachable = unreachableCode(rc);
        }
        break;
    }
    // The handle must not keep pointers into this call's locals.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    impl_->give(taken);
    out.answered = x.answered;
    out.ended = x.ended;
    out.cancelled = x.cancelled;
    out.head = x.head;
    return out;
}

Client::Fetched Client::fetch(std::string const& url, Options const& options, size_t cap) {
    Collector c(cap);
    Outcome o = stream(url, options, c);
    Fetched f;
    if (o.error) {
        f.error = FetchError{o.answered, *o.error, false, o.unreachable};
        return f;
    }
    if (o.cancelled) {
        f.error = FetchError{o.answered, cancelledText, true};
        return f;
    }
    f.reply = Reply{o.head, std::move(c.body), c.capped};
    return f;
}

void Client::noteSpeed(std::int64_t bytesPerSecond) {
    std::int64_t cur = bestSpeed_.load();
    while (bytesPerSecond > cur && !bestSpeed_.compare_exchange_weak(cur, bytesPerSecond)) {
    }
}

}  // namespace vd::net
