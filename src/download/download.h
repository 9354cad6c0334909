// Downloading one media file over its list of addresses: single-connection
// transfers that resume with Range, a stall watcher that leaves a source
// which has become too slow, switching to the next address, and whole-run
// retries.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "net/net.h"
#include "platform/platform.h"

namespace vd {

// Returned by a transfer that the stall watcher stopped; recognised with
// isTooSlow(), not by its text.
[[nodiscard]] Error errTooSlow();
[[nodiscard]] bool isTooSlow(Error const& e);

// Called with the number of bytes of the stream now in the file, after
// every write: cheap callers only (the task samples it on a timer).
using ProgressFn = std::function<void(std::int64_t)>;

// What a download tells whoever shows it, beside its bytes; each may be
// empty.
struct DownloadReport {
    // The stream's real size, once an answer gives it (Content-Length of a
    // whole answer, the total of a Content-Range).
    std::function<void(std::int64_t)> size;
    // The network is gone and the download waits for it: how long so far;
    // once more with zero when it is back.
    std::function<void(std::chrono::seconds)> waiting;
};

struct transferState {
    std::atomic<std::int64_t> written{0};
    std::atomic<std::int32_t> stalled{0};
};

// Raised once when a transfer ends; the watcher waits on it between ticks.
class StopSignal {
public:
    void raise();
    [[nodiscard]] bool raised() const;
    // Waits until `deadline` or the signal; true when raised.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool raised_ = false;
};

// The watcher's view of time, replaceable in tests: next() waits for the
// next sample and returns false when the transfer has ended.
class StallTicker {
public:
    virtual ~StallTicker() = default;
    [[nodiscard]] virtual bool next(StopSignal& stop) = 0;
    // Seconds on a monotonic clock.
    [[nodiscard]] virtual double now() = 0;
};

// Clocks, pauses and transport limits of the engine. Tests substitute
// deterministic ones; the program uses defaultDownloadEnv().
struct DownloadEnv {
    std::function<std::unique_ptr<StallTicker>()> makeTicker;
    std::function<void(std::chrono::milliseconds)> sleep;
    // A transfer that receives nothing for this long is ended (never one
    // that is still receiving data).
    std::chrono::seconds idleLimit{60};
    // A file may not grow past this many bytes; 0: no limit. For files whose
    // size nobody announced honestly (a cover picture), so that a host that
    // sends without end cannot fill the disk.
    std::int64_t sizeLimit = 0;
    // A download that loses the network (or the far end) waits for it this
    // long, asking every `probeEvery` whether it answers again, before it
    // fails; such a loss does not count as one of its three runs.
    std::chrono::seconds networkPatience{600};
    std::chrono::seconds probeEvery{5};
};
[[nodiscard]] DownloadEnv const& defaultDownloadEnv();

inline constexpr std::chrono::seconds stallTick{3};
inline constexpr std::chrono::seconds stallWarmup{3};
inline constexpr int stallStrikes = 2;

struct SegmentResult {
    std::int64_t size = 0;  // bytes of the stream in the file: where to resume
    std::optional<Error> error;
};

// What every request of a download sends (user agent, cookie, referer);
// the range is the engine's own.
using Request = net::Options;

// One transfer of `url` into `file`, from `offset` to the end.
[[nodiscard]] SegmentResult downloadSegment(net::Client& net, platform::File& file, std::string const& url,
                                            Request const& request, std::int64_t offset, bool watch,
                                            ProgressFn const& progress, DownloadEnv const& env = defaultDownloadEnv(),
                                            DownloadReport const* report = nullptr);

// Samples the transfer's speed every tick and calls giveUp when it stays low,
// judged against the best speed seen on `link` as well as in this transfer,
// or, for a transfer held to `limit` bytes per second, against that limit.
void watchStall(transferState& state, StopSignal& stop, std::function<void()> const& giveUp, StallTicker& ticker,
                net::Client& link, std::int64_t limit = 0);

// Downloads the file at `path` (created anew) from `urls`, switching
// addresses when one fails or stalls.
[[nodiscard]] Result<std::int64_t> downloadSmart(net::Client& net, std::vector<std::string> const& urls,
                                                 std::string const& path, Request const& request,
                                                 ProgressFn const& progress,
                                                 DownloadEnv const& env = defaultDownloadEnv());

// downloadSmart up to three times, with pauses between runs. With
// `resume`, the first run continues the file already at `path` (the bytes
// an earlier run of the program or of the task left) instead of starting it
// anew. A run that fails because the network is gone is not counted: the
// download waits for the network (env.networkPatience at most) and then
// continues from the bytes it has.
[[nodiscard]] Result<std::int64_t> downloadWithRetry(net::Client& net, std::vector<std::string> const& urls,
                                                     std::string const& path, Request const& request,
                                                     ProgressFn const& progress,
                                                     DownloadEnv const& env = defaultDownloadEnv(),
                                                     bool resume = false, DownloadReport const* report = nullptr);

// Waits until one of `urls` answers again (any HTTP answer will do), asking
// every env.probeEvery, for env.networkPatience at most; `waiting` hears how
// long so far. False when the patience ran out or the request's cancel was
// set.
[[nodiscard]] bool waitForNetwork(net::Client& net, std::vector<std::string> const& urls, Request const& request,
                                  DownloadEnv const& env, std::function<void(std::chrono::seconds)> const& waiting);
inline constexpr char networkGoneText[] = "网络一直没有恢复，请检查网络连接后点「重试」";

// The text of a download ended by the request's cancel flag: the network
// client's own for a request it ended so.
using net::cancelledText;
[[nodiscard]] bool isCancelled(Request const& request);

[[nodiscard]] std::string humanSpeed(double bytesPerSecond);
[[nodiscard]] std::string humanBytes(std::int64_t n);

}  // namespace vd
