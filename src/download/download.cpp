#include "download/download.h"

#include <charconv>
#include <cmath>
#include <thread>

#include "common/log.h"

namespace vd {
namespace {

Error::Tag const tooSlowTag;

constexpr double mib = 1048576.0;

class RealTicker final : public StallTicker {
public:
    bool next(StopSignal& stop) override {
        // A watcher that was starved skips the ticks it missed: catching up
        // would take samples over a few microseconds and read them as speeds.
        auto now = std::chrono::steady_clock::now();
        next_ += stallTick;
        if (next_ < now) next_ = now + stallTick;
        return !stop.waitUntil(next_);
    }
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

private:
    std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now();
};

// "bytes START-END/TOTAL": the total; -1 when it is not given ("*") or the
// value is not of that form.
std::int64_t rangeTotal(std::string_view v) {
    auto slash = v.rfind('/');
    if (slash == std::string_view::npos || !v.starts_with("bytes ")) return -1;
    std::int64_t total = -1;
    auto text = v.substr(slash + 1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), total);
    if (ec != std::errc{} || end != text.data() + text.size() || total <= 0) return -1;
    return total;
}

// "bytes START-END/TOTAL": the first byte the answer carries; -1 when the
// value is not of that form.
std::int64_t rangeStart(std::string_view v) {
    if (v.substr(0, 6) != "bytes ") return -1;
    v.remove_prefix(6);
    std::int64_t start = -1;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), start);
    if (ec != std::errc{} || end == v.data() || end == v.data() + v.size() || *end != '-') return -1;
    return start;
}

// One transfer's moving parts, shared with the network client's callbacks.
class Transfer final : public net::Sink {
public:
    Transfer(net::Client& link, platform::File& file, std::string const& url, std::int64_t offset, bool watch,
             ProgressFn const& progress, DownloadEnv const& env, std::int64_t maxSpeed, DownloadReport const* report)
        : offset(offset),
          link_(link),
          file_(file),
          url_(url),
          watch_(watch),
          progress_(progress),
          env_(env),
          maxSpeed_(maxSpeed),
          report_(report) {}
    ~Transfer() override { finish(); }

    // The final answer's head is in: accept or refuse it.
    bool begin(net::Head const& head) override {
        declared = head.length;
        if (offset == 0) {
            if (head.status != 200) {
                early = Error(fmt::format("服务器返回 HTTP {}", head.status));
                return false;
            }
        } else if (head.status == 200) {
            logf("[下载] {} 不支持断点续传，改为从头下载", net::hostOf(url_));
            if (auto r = file_.truncate(0); !r) {
                early = r.error();
                return false;
            }
            offset = 0;
        } else if (head.status == 416 && head.contentRange == fmt::format("bytes */{}", offset)) {
            // The file already holds the whole stream (a run that ended
            // between the last byte and its report).
            complete = true;
            return false;
        } else if (head.status != 206) {
            early = Error(fmt::format("服务器返回 HTTP {}", head.status));
            return false;
        } else if (rangeStart(head.contentRange) != offset) {
            // Appending bytes from elsewhere in the stream would corrupt it.
            early = Error(fmt::format("服务器返回的 Content-Range 与请求不符（请求从 {} 开始，收到 \"{}\"）", offset,
                                      head.contentRange));
            return false;
        }
        if (report_ && report_->size) {
            std::int64_t const whole = head.status == 206 ? rangeTotal(head.contentRange) : head.length;
            if (whole > 0) report_->size(whole);
        }
        if (watch_) {
            watcher_ = std::thread([this] {
                auto ticker = env_.makeTicker();
                watchStall(
                    state, stop_,
                    [this] {
                        state.stalled.store(1);
                        cancel_.store(true);
                    },
                    *ticker, link_, maxSpeed_);
            });
        }
        if (offset == 0 && progress_) progress_(0);
        return true;
    }

    bool write(char const* data, size_t n) override {
        if (cancel_.load(std::memory_order_relaxed)) return false;
        std::int64_t pos = offset + state.written.load(std::memory_order_relaxed);
        if (env_.sizeLimit > 0 && pos + static_cast<std::int64_t>(n) > env_.sizeLimit) {
            tooBig = true;
            return false;
        }
        auto bytes = std::as_bytes(std::span(data, n));
        if (auto r = file_.writeAt(static_cast<std::uint64_t>(pos), bytes); !r) {
            fileError = r.error();
            return false;
        }
        std::int64_t total = state.written.fetch_add(static_cast<std::int64_t>(n)) + static_cast<std::int64_t>(n);
        if (progress_) progress_(offset + total);
        return true;
    }

    bool stopRequested() override { return cancel_.load(); }

    void finish() {
        stop_.raise();
        if (watcher_.joinable()) watcher_.join();
    }

    transferState state;
    std::int64_t offset;  // where this stream's bytes start in the file
    std::int64_t declared = -1;
    std::optional<Error> early;      // status or file error before any byte was copied
    std::optional<Error> fileError;  // a write into the file failed
    bool tooBig = false;             // the file would have passed the size limit
    bool complete = false;           // nothing was left to fetch

private:
    net::Client& link_;
    platform::File& file_;
    std::string const& url_;
    bool watch_;
    ProgressFn const& progress_;
    DownloadEnv const& env_;
    std::int64_t maxSpeed_;  // bytes per second the request is held to; 0: none
    DownloadReport const* report_;
    StopSignal stop_;
    std::thread watcher_;
    std::atomic<bool> cancel_{false};
};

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

void watchStall(transferState& state, StopSignal& stop, std::function<void()> const& giveUp, StallTicker& ticker,
                net::Client& link, std::int64_t limit) {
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
        // A held-back transfer says nothing of what the link can do.
        if (speed > 0 && limit <= 0) link.noteSpeed(static_cast<std::int64_t>(speed));
        if (now - start < warmup) {
            prev = count;
            continue;
        }
        double reference = std::max(static_cast<double>(link.bestSpeed()), best);
        double criterion = std::max(0.2 * reference, 524288.0);
        if (limit > 0) {
            // The limit is the speed expected: a fifth of it is slow.
            reference = static_cast<double>(limit);
            criterion = 0.2 * reference;
        }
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
                 speed / mib, best / mib, static_cast<double>(link.bestSpeed()) / mib);
            giveUp();
            return;
        }
        prev = count;
    }
}

SegmentResult downloadSegment(net::Client& net, platform::File& file, std::string const& url, Request const& request,
                              std::int64_t offset, bool watch, ProgressFn const& progress, DownloadEnv const& env,
                              DownloadReport const* report) {
    Transfer t(net, file, url, offset, watch, progress, env, request.maxBytesPerSecond, report);
    Request r = request;
    r.from = offset;
    r.idleLimit = env.idleLimit;
    r.timeout = std::chrono::milliseconds(0);
    net::Outcome o = net.stream(url, r, t);
    t.finish();

    if (t.early) return {offset, t.early};
    if (t.complete) return {offset, std::nullopt};
    if (!o.answered) {
        std::string text = "连接失败: " + o.error.value_or("没有回应");
        return {offset, o.unreachable ? Error(std::move(text), unreachableTag) : Error(std::move(text))};
    }

    std::int64_t copied = t.state.written.load();
    std::int64_t size = t.offset + copied;
    if (t.state.stalled.load()) return {size, errTooSlow()};
    if (t.fileError) return {size, Error("下载中断", *t.fileError)};
    if (t.tooBig) return {size, Error(fmt::format("文件超过 {} 字节的上限", env.sizeLimit))};
    if (o.error) return {size, o.unreachable ? Error("下载中断: " + *o.error, unreachableTag) : Error("下载中断: " + *o.error)};
    if (t.offset == 0 && offset == 0 && t.declared > 0 && t.declared != copied)
        return {size, Error(fmt::format("下载不完整: 收到 {} 字节，应为 {}", copied, t.declared))};
    return {size, std::nullopt};
}

namespace {

// Fills `file`, which holds `size` bytes of the stream already, from `urls`.
Result<std::int64_t> downloadInto(net::Client& net, platform::File& file, std::int64_t size,
                                  std::vector<std::string> const& urls, Request const& request,
                                  ProgressFn const& progress, DownloadEnv const& env, DownloadReport const* report) {
    auto const start = std::chrono::steady_clock::now();
    size_t const n = urls.size();
    for (size_t i = 0;;) {
        std::string const& url = urls[i % n];
        bool watched = n > 1 && i < 6;
        SegmentResult r = downloadSegment(net, file, url, request, size, watched, progress, env, report);
        size = r.size;
        if (isCancelled(request)) return fail(cancelledText);
        if (!r.error) {
            if (i > 0)
                logf("[下载] 完成：{} 字节，换源 {} 次，耗时 {:.1f} 秒", size, i,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            if (auto closed = file.close(); !closed) return tl::unexpected(closed.error());
            return size;
        }
        if (!watched) return tl::unexpected(*r.error);
        ++i;
        if (isTooSlow(*r.error))
            logf("[下载] {} 速度过低，换用下一个地址（已续下 {} 字节，第 {} 次换源）", net::hostOf(url), size, i);
        else
            logf("[下载] {} 出错（{}），换用下一个地址（已续下 {} 字节，第 {} 次换源）", net::hostOf(url),
                 r.error->text(), size, i);
    }
}

// Continues the file an earlier run left; nullopt when there is none to
// continue (missing, empty, not ours), and the caller starts anew.
std::optional<Result<std::int64_t>> resumeFile(net::Client& net, std::vector<std::string> const& urls,
                                               std::string const& path, Request const& request,
                                               ProgressFn const& progress, DownloadEnv const& env,
                                               DownloadReport const* report) {
    if (urls.empty()) return std::nullopt;
    auto file = platform::File::openOwned(path);
    if (!file) return std::nullopt;
    auto size = file->size();
    if (!size || *size == 0) return std::nullopt;
    auto have = static_cast<std::int64_t>(*size);
    logf("[下载] 从上次留下的 {} 字节处继续", have);
    if (progress) progress(have);
    return downloadInto(net, *file, have, urls, request, progress, env, report);
}

Result<std::int64_t> downloadAnew(net::Client& net, std::vector<std::string> const& urls, std::string const& path,
                                  Request const& request, ProgressFn const& progress, DownloadEnv const& env,
                                  DownloadReport const* report) {
    if (urls.empty()) return fail("没有可用的下载地址");
    // Each run starts from nothing; a file of an earlier run is ours to drop.
    // Said first, so that whoever reads the file lets go of it before it
    // goes: on Windows its name stays taken while anyone holds it open.
    if (progress) progress(0);
    (void)platform::removeFile(path);
    auto file = platform::File::createNew(path, 0666);
    if (!file) return tl::unexpected(file.error());
    return downloadInto(net, *file, 0, urls, request, progress, env, report);
}

// Sleeps `span` in slices short enough for a cancel to be felt at once;
// false when the request was cancelled.
bool sleepUnlessCancelled(Request const& request, DownloadEnv const& env, std::chrono::milliseconds span) {
    if (!request.cancel) {
        env.sleep(span);
        return true;
    }
    constexpr std::chrono::milliseconds slice(200);
    for (auto slept = std::chrono::milliseconds(0); slept < span && !isCancelled(request); slept += slice)
        env.sleep(std::min(slice, span - slept));
    return !isCancelled(request);
}

}  // namespace

bool isCancelled(Request const& request) {
    return request.cancel && request.cancel->load();
}

Result<std::int64_t> downloadSmart(net::Client& net, std::vector<std::string> const& urls, std::string const& path,
                                   Request const& request, ProgressFn const& progress, DownloadEnv const& env) {
    return downloadAnew(net, urls, path, request, progress, env, nullptr);
}

bool waitForNetwork(net::Client& net, std::vector<std::string> const& urls, Request const& request,
                    DownloadEnv const& env, std::function<void(std::chrono::seconds)> const& waiting) {
    if (urls.empty()) return false;
    auto const began = std::chrono::steady_clock::now();
    std::chrono::milliseconds slept(0);
    for (std::size_t i = 0;; ++i) {
        // Time spent in probes that hang counts as well as the pauses.
        auto const waited = std::chrono::duration_cast<std::chrono::seconds>(
            std::max<std::chrono::steady_clock::duration>(slept, std::chrono::steady_clock::now() - began));
        if (waiting) waiting(waited);
        if (waited >= env.networkPatience) return false;
        if (!sleepUnlessCancelled(request, env, env.probeEvery)) return false;
        slept += env.probeEvery;
        Request probe = request;
        probe.from = 0;
        probe.maxBytesPerSecond = 0;
        probe.timeout = std::chrono::seconds(10);
        auto got = net.fetch(urls[i % urls.size()], probe, 1);
        if (isCancelled(request)) return false;
        if (got.reply || (got.error && got.error->answered)) {
            if (waiting) waiting(std::chrono::seconds(0));
            return true;
        }
    }
}

Result<std::int64_t> downloadWithRetry(net::Client& net, std::vector<std::string> const& urls, std::string const& path,
                                       Request const& request, ProgressFn const& progress, DownloadEnv const& env,
                                       bool resume, DownloadReport const* report) {
    auto bytesIn = [&path]() -> std::int64_t {
        auto st = platform::statPath(path);
        return st ? static_cast<std::int64_t>(st->size) : 0;
    };
    Error last;
    bool carryOn = resume;          // continue the bytes in the file rather than start anew
    std::int64_t recoveredAt = -1;  // bytes in the file when the network last came back
    for (int run = 1; run <= 3;) {
        std::optional<Result<std::int64_t>> r;
        if (carryOn) r = resumeFile(net, urls, path, request, progress, env, report);
        if (!r) r = downloadAnew(net, urls, path, request, progress, env, report);
        if (*r) return *r;
        if (isCancelled(request)) return fail(cancelledText);
        last = r->error();
        // A loss of the network is waited out, unless the last one came back
        // to a source that broke off again before giving a byte: that one is
        // no outage, and counts as a run.
        if (last.has(unreachableTag) && (recoveredAt < 0 || bytesIn() > recoveredAt)) {
            logf("[下载] 网络或服务器不可达（{}），等待恢复", last.text());
            if (!waitForNetwork(net, urls, request, env, report ? report->waiting : nullptr)) {
                if (isCancelled(request)) return fail(cancelledText);
                logf("[下载] 等待 {} 秒后网络仍未恢复", env.networkPatience.count());
                return tl::unexpected(Error(networkGoneText, last).plainly());
            }
            logf("[下载] 网络已恢复，继续下载");
            recoveredAt = bytesIn();
            carryOn = true;
            continue;
        }
        // Bytes a broken connection left are sound; those of a refused or
        // wrong answer are not trusted for the next run.
        carryOn = last.has(unreachableTag);
        recoveredAt = -1;
        if (run == 3) break;
        if (!sleepUnlessCancelled(request, env, std::chrono::milliseconds(2000 * run))) return fail(cancelledText);
        ++run;
    }
    return fail("重试 3 次仍失败", last);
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
