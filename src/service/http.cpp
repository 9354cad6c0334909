// The shared API client on libcurl. Calls take an easy handle from a pool and
// give it back afterwards; a handle keeps its open connections, so the next
// call, on whatever thread, reuses them. Handles share only the DNS and TLS
// session caches: libcurl's shared connection cache is not safe between
// concurrent threads, while one handle used by one thread at a time is.
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "service/service.h"
#include "settings/settings.h"

namespace vd {
namespace {

constexpr long apiTimeoutMs = 20000;
constexpr size_t bodyCap = 8 * 1024 * 1024;

std::atomic<long> timeoutOverrideMs{0};

std::mutex baseMu;
std::string serviceBase;  // empty: the real hosts

class SharedCache {
public:
    SharedCache() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCache::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCache::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // Never destroyed: request threads may still be running at exit.
    CURLSH* get() const { return share_; }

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

CURLSH* sharedCache() {
    static auto* cache = new SharedCache();
    return cache->get();
}

// Idle easy handles with their connections; never destroyed (request threads
// may still be running at exit).
class HandlePool {
public:
    CURL* take() {
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                CURL* h = idle_.back();
                idle_.pop_back();
                curl_easy_reset(h);  // keeps the connections, drops the options
                return h;
            }
        }
        return curl_easy_init();
    }
    void give(CURL* h) {
        std::lock_guard lock(mu_);
        if (idle_.size() < 8)
            idle_.push_back(h);
        else
            curl_easy_cleanup(h);
    }

private:
    std::mutex mu_;
    std::vector<CURL*> idle_;
};

HandlePool& handlePool() {
    static auto* pool = new HandlePool();
    return *pool;
}

struct Transfer {
    std::string body;
    bool capped = false;
    long status = 0;
    bool redirectPending = false;
    bool headersDone = false;  // the final answer's header block has arrived
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    size_t room = bodyCap - t->body.size();
    if (n > room) {
        t->body.append(data, room);
        t->capped = true;
        return 0;  // stops the transfer; the rest stays unread
    }
    t->body.append(data, n);
    return n;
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

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (startsWithNoCase(line, "HTTP/")) {
        auto sp = line.find(' ');
        t->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
        t->redirectPending = false;
        t->headersDone = false;
    } else if (startsWithNoCase(line, "location:")) {
        t->redirectPending = t->status >= 300 && t->status < 400;
    } else if (line == "\r\n" || line == "\n") {
        // Interim answers and redirects that will be followed are not the answer.
        t->headersDone = t->status >= 200 && !t->redirectPending;
    }
    return size * count;
}

bool headerSafe(std::string_view v) {
    return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string curlText(CURLcode code, char const* detail) {
    if (detail && *detail) return detail;
    return curl_easy_strerror(code);
}

}  // namespace

void setServiceBase(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::lock_guard lock(baseMu);
    serviceBase = std::move(base);
}

static std::string baseOr(char const* real) {
    std::lock_guard lock(baseMu);
    return serviceBase.empty() ? std::string(real) : serviceBase;
}

std::string apiBase() {
    return baseOr("https://api.bilibili.com");
}
std::string webBase() {
    return baseOr("https://www.bilibili.com");
}
std::string commentBase() {
    return baseOr("https://comment.bilibili.com");
}

std::string videoPageURL(std::string_view bvid) {
    return webBase() + "/video/" + std::string(bvid) + "/";
}
std::string episodePageURL(std::int64_t epid) {
    return webBase() + "/bangumi/play/ep" + std::to_string(epid);
}

void setApiTimeoutForTesting(long milliseconds) {
    timeoutOverrideMs = milliseconds;
}

Result<std::string> apiGetBody(std::string const& url, std::string const& referer) {
    CURLU* parsed = curl_url();
    CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
    curl_url_cleanup(parsed);
    if (uc != CURLUE_OK) return fail(curl_url_strerror(uc));

    // Read once, so that the whole request sees one value even if the user
    // changes the cookie meanwhile.
    std::string cookie = loginCookie();
    // A line break in a header value would start a header of its own.
    if (!headerSafe(referer)) return fail("网络请求失败", Error("Referer 含有不能放进请求头的字符"));
    if (!headerSafe(cookie)) return fail("网络请求失败", Error("Cookie 含有不能放进请求头的字符"));

    CURLSH* share = sharedCache();
    CURL* h = handlePool().take();
    if (!h) return fail("网络请求失败", Error("无法创建请求"));

    Transfer t;
    char detail[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Referer: " + referer).c_str());
    if (!cookie.empty()) headers = curl_slist_append(headers, ("Cookie: " + cookie).c_str());
    long limit = timeoutOverrideMs.load();

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit > 0 ? limit : apiTimeoutMs);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    std::string failure = rc == CURLE_OK ? std::string() : curlText(rc, detail);
    // The handle must not keep pointers into this call's locals.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    handlePool().give(h);
    curl_slist_free_all(headers);

    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.capped)) {
        if (!t.headersDone) return fail("网络请求失败", Error(failure));
        return fail(failure);  // the body broke off after the answer began
    }
    if (status != 200) return fail("接口返回 HTTP " + std::to_string(status));
    return std::move(t.body);
}

}  // namespace vd
