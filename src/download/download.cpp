#include "download/download.h"

#include <cerrno>
#include <cmath>
#include <thread>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/log.h"
#include "platform/platform.h"
#include "service/service.h"
#include "settings/settings.h"

namespace vd {
namespace {

Error::Tag const tooSlowTag;
std::atomic<std::int64_t> bestSpeed{0};

constexpr std::int64_t progressStep = 524288;
constexpr double mib = 1048576.0;

class RealTicker final : public StallTicker {
public:
    bool next(StopSignal& stop) override {
        next_ += stallTick;
        return !stop.waitUntil(next_);
    }
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

private:
    std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now();
};

// One transfer's moving parts, shared with libcurl's callbacks.
struct Transfer {
    int fd = -1;
    std::string url;
    std::int64_t offset = 0;  // where this stream's bytes start in the file
    bool watch = false;
    ProgressFn const* progress = nullptr;
    DownloadEnv const* env = nullptr;
    CURL* curl = nullptr;

    transferState state;
    StopSignal stop;
    std::thread watcher;
    std::atomic<bool> cancel{false};

    bool started = false;
    curl_off_t declared = -1;
    std::int64_t last = 0;
    std::optional<Error> early;      // status or file error before any byte was copied
    std::optional<Error> fileError;  // a write into the file failed

    // The final answer's headers are in: accept or refuse it.
    bool begin() {
        started = true;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        if (offset == 0) {
            if (status != 200) {
                early = Error(fmt::format("服务器返回 HTTP {}", status));
                return false;
            }
        } else if (status == 200) {
            logf("[下载] {} 不支持断点续传，改为从头下载", hostOf(url));
            if (::ftruncate(fd, 0) != 0) {
                early = Error("truncate: " + platform::errnoText(errno));
                return false;
            }
            offset = 0;
        } else if (status != 206) {
            early = Error(fmt::format("服务器返回 HTTP {}", status));
            return false;
        }
        if (watch) {
            watcher = std::thread([this] {
                auto ticker = env->makeTicker();
                watchStall(
                    state, stop,
                    [this] {
                        state.stalled.store(1);
                        cancel.store(true);
                    },
                    *ticker);
            });
        }
        if (offset == 0 && progress && *progress) (*progress)(0);
        return true;
    }

    bool write(char const* data, size_t n) {
        std::int64_t pos = offset + state.written.load(std::memory_order_relaxed);
        size_t done = 0;
        while (done < n) {
            ssize_t w = ::pwrite(fd, data + done, n - done, static_cast<off_t>(pos) + static_cast<off_t>(done));
            if (w < 0) {
                if (errno == EINTR) continue;
                fileError = Error("write: " + platform::errnoText(errno));
                return false;
            }
            done += static_cast<size_t>(w);
        }
        std::int64_t total = state.written.fetch_add(static_cast<std::int64_t>(n)) + static_cast<std::int64_t>(n);
        if (total - last >= progressStep) {
            last = total;
            if (progress && *progress) (*progress)(offset + total);
        }
        return true;
    }

    void finish() {
        stop.raise();
        if (watcher.joinable()) watcher.join();
    }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    bool blank = (len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n');
    if (!blank || t->started) return len;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status / 100 == 1) return len;
    if (status / 100 == 3) {
        char* location = nullptr;
        curl_easy_getinfo(t->curl, CURLINFO_REDIRECT_URL, &location);
        if (location) return len;  // followed; the final answer comes next
    }
    return t->begin() ? len : 0;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->started && !t->begin()) return 0;
    if (t->cancel.load(std::memory_order_relaxed)) return 0;
    return t->write(data, size * n) ? size * n : 0;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancel.load() ? 1 : 0;
}

struct CurlList {
    curl_slist* list = nullptr;
    void add(std::string const& h) { list = curl_slist_append(list, h.c_str()); }
    ~CurlList() { curl_slist_free_all(list); }
};

// The login cookie is a credential: it goes out over HTTPS, or over plain
// HTTP only to this machine.
bool cookieSafeFor(std::string const& url) {
    if (url.rfind("https://", 0) == 0) return true;
    if (url.rfind("http://", 0) != 0) return false;
    return isLoopbackURL(url);
}

}  // namespace

Error errTooSlow() {
    return Error("速度长时间过低", tooSlowTag);
}
bool isTooSlow(Error const& e) {
    return e.is(tooSlowTag);
}

void StopSignal::raise() {
    {
        std::lock_guard lock(mu_);
        raised_ = true;
    }
    cv_.notify_all();
}

bool StopSignal::raised() const {
    std::lock_guard lock(mu_);
    return raised_;
}

bool StopSignal::waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return raised_; });
}

DownloadEnv const& defaultDownloadEnv() {
    static DownloadEnv const env{
        [] { return std::unique_ptr<StallTicker>(new RealTicker()); },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
        std::chrono::seconds(60),
    };
    return env;
}

std::int64_t recentBestSpeed() {
    return bestSpeed.load();
}

void raiseRecentBestSpeed(std::int64_t speed) {
    std::int64_t cur = bestSpeed.load();
    while (speed > cur && !bestSpeed.compare_exchange_weak(cur, speed)) {
    }
}

void watchStall(transferState& state, StopSignal& stop, std::function<void()> const& giveUp, StallTicker& ticker) {
    double const start = ticker.now();
    double lastTick = start;
    std::int64_t prev = 0;
    double best = 0;
    int strikes = 0;
    double const warmup = std::chrono::duration<double>(stallWarmup).count();
    while (ticker.next(stop)) {
        double now = ticker.now();
        std::int64_t count = state.written.load();
        double elapsed = now - lastTick;
        double speed = elapsed > 0 ? static_cast<double>(count - prev) / elapsed : 0;
        lastTick = now;
        best = std::max(best, speed);
        if (speed > 0) raiseRecentBestSpeed(static_cast<std::int64_t>(speed));
        if (now - start < warmup) {
            prev = count;
            continue;
        }
        double reference = std::max(static_cast<double>(recentBestSpeed()), best);
        double criterion = std::max(0.2 * reference, 524288.0);
        if (speed >= criterion) {
            if (speed > 2 * criterion) strikes = 0;
            prev = count;
            continue;
        }
        if (strikes == 0)
            logf("[下载] 速度偏低（当前 {:.1f} MB/s，参照 {:.1f} MB/s，判据 {:.1f} MB/s）", speed / mib,
                 reference / mib, criterion / mib);
        ++strikes;
        if (strikes >= stallStrikes) {
            logf("[下载] 持续偏低（当前 {:.1f} MB/s，本次最好 {:.1f} MB/s，近期最好 {:.1f} MB/s），尝试换源",
                 speed / mib, best / mib, static_cast<double>(recentBestSpeed()) / mib);
            giveUp();
            return;
        }
        prev = count;
    }
}

SegmentResult downloadSegment(int fd, std::string const& url, std::string const& referer, std::int64_t offset,
                              bool watch, ProgressFn const& progress, DownloadEnv const& env) {
    {
        CURLU* u = curl_url();
        CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
        curl_url_cleanup(u);
        if (rc != CURLUE_OK) return {offset, Error(std::string("parse \"") + url + "\": " + curl_url_strerror(rc))};
    }
    CURL* curl = curl_easy_init();
    if (!curl) return {offset, Error("连接失败: 无法创建 HTTP 客户端")};

    Transfer t;
    t.fd = fd;
    t.url = url;
    t.offset = offset;
    t.watch = watch;
    t.progress = &progress;
    t.env = &env;
    t.curl = curl;

    CurlList headers;
    headers.add("Accept:");  // no header of our own beyond these
    headers.add("Referer: " + referer);
    if (std::string cookie = loginCookie(); !cookie.empty() && cookieSafeFor(url)) headers.add("Cookie: " + cookie);
    std::string range = std::to_string(offset) + "-";
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent);
    if (offset > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(env.idleLimit.count()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

    CURLcode rc = curl_easy_perform(curl);
    // An answer without a body never reached the callbacks.
    if (rc == CURLE_OK && !t.started) t.begin();
    t.finish();
    curl_easy_cleanup(curl);

    std::string curlText = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (t.early) return {offset, t.early};
    if (!t.started) return {offset, Error("连接失败: " + curlText)};

    std::int64_t copied = t.state.written.load();
    std::int64_t size = t.offset + copied;
    if (t.state.stalled.load()) return {size, errTooSlow()};
    if (t.fileError) return {size, Error("下载中断", *t.fileError)};
    if (rc != CURLE_OK) return {size, Error("下载中断: " + curlText)};
    if (t.offset == 0 && offset == 0 && t.declared > 0 && t.declared != copied)
        return {size, Error(fmt::format("下载不完整: 收到 {} 字节，应为 {}", copied, t.declared))};
    return {size, std::nullopt};
}

Result<std::int64_t> downloadSmart(std::vector<std::string> const& urls, std::string const& path,
                                   std::string const& referer, ProgressFn const& progress, DownloadEnv const& env) {
    if (urls.empty()) return fail("没有可用的下载地址");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail("open " + path + ": " + platform::errnoText(errno));
    auto const start = std::chrono::steady_clock::now();
    std::int64_t size = 0;
    size_t const n = urls.size();
    for (size_t i = 0;;) {
        std::string const& url = urls[i % n];
        bool watched = n > 1 && i < 6;
        SegmentResult r = downloadSegment(fd, url, referer, size, watched, progress, env);
        size = r.size;
        if (!r.error) {
            if (i > 0)
                logf("[下载] 完成：{} 字节，换源 {} 次，耗时 {:.1f} 秒", size, i,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            ::close(fd);
            return size;
        }
        if (!watched) {
            ::close(fd);
            return tl::unexpected(*r.error);
        }
        ++i;
        if (isTooSlow(*r.error))
            logf("[下载] {} 速度过低，换用下一个地址（已续下 {} 字节，第 {} 次换源）", hostOf(url), size, i);
        else
            logf("[下载] {} 出错（{}），换用下一个地址（已续下 {} 字节，第 {} 次换源）", hostOf(url), r.error->text(),
                 size, i);
    }
}

Result<std::int64_t> downloadWithRetry(std::vector<std::string> const& urls, std::string const& path,
                                       std::string const& referer, ProgressFn const& progress, DownloadEnv const& env) {
    Error last;
    for (int run = 1; run <= 3; ++run) {
        auto r = downloadSmart(urls, path, referer, progress, env);
        if (r) return r;
        last = r.error();
        if (run < 3) env.sleep(std::chrono::milliseconds(2000 * run));
    }
    return fail("重试 3 次仍失败", last);
}

std::string hostOf(std::string const& url) {
    CURLU* u = curl_url();
    std::string out = url;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host) {
            out = host;
            if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && port) out += std::string(":") + port;
        }
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

bool isLoopbackURL(std::string const& url) {
    std::string host = hostOf(url);
    return host.rfind("127.", 0) == 0 || host.rfind("localhost", 0) == 0 || host.rfind("[::1]", 0) == 0;
}

std::string humanSpeed(double x) {
    if (x >= 1048576) return fmt::format("{:.1f} MB/s", x / 1048576);
    if (x >= 1024) return fmt::format("{:.0f} KB/s", x / 1024);
    return fmt::format("{:.0f} B/s", x);
}

std::string humanBytes(std::int64_t n) {
    if (n >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576);
    if (n < 1024) return fmt::format("{} B", n);
    return fmt::format("{:.0f} KB", static_cast<double>(n) / 1024);
}

}  // namespace vd
