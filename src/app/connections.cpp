/*
 * Parses and frames HTTP requests on one polling thread before any handler sees them, and runs a
 * growable thread pool. Sockets arrive through `adopt` from any thread. The loop reads each one
 * until `inspectHead` has framed a whole request, hands it to `dispatch` with the connection's id,
 * then waits for `answered` to return the bytes to send. `arrived_` and `finished_` are the only
 * state the loop shares with other threads; they sit under a mutex, and the waker wakes the poll.
 * `Workers` and `Connections` forward to `Pool` and `Loop`.
 */
#include "app/connections.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/strings.h"

namespace vd::api {
namespace {

using Clock = std::chrono::steady_clock;

// Requests refused before any handler sees them.
enum class Refusal {
    None,
    Malformed,     // framing we do not read the same way every HTTP parser would
    Unframed,      // a body without Content-Length (chunked or otherwise coded)
    Encoded,       // a compressed body
    TooLarge,      // more than the body limit
    HeadTooLarge,  // request line and headers beyond their limit
    TimedOut,      // the request did not arrive whole in time
};

struct RefusalText {
    int status;
    std::string_view reason;
    std::string_view message;
};

// `Malformed` and `None` fall through to a plain 400; every other refusal has its own status, e.g.
// `TooLarge` gives 413 "Payload Too Large".
constexpr RefusalText textOf(Refusal r) {
    switch (r) {
        case Refusal::Unframed:
            return {411, "Length Required", "请求体必须带 Content-Length"};
        case Refusal::Encoded:
            return {415, "Unsupported Media Type", "不接受压缩的请求体"};
        case Refusal::TooLarge:
            return {413, "Payload Too Large", "请求体过大"};
        case Refusal::HeadTooLarge:
            return {431, "Request Header Fields Too Large", "请求头过大"};
        case Refusal::TimedOut:
            return {408, "Request Timeout", "请求超时"};
        case Refusal::None:
        case Refusal::Malformed:
            break;
    }
    return {400, "Bad Request", "请求格式错误"};
}

// The whole answer to a refused request, which closes the connection: the
// failure envelope under "/api/", a line of text elsewhere.
std::string refusalAnswer(Refusal r, bool api) {
    RefusalText t = textOf(r);
    std::string body;
    std::string_view type;
    if (api) {
        // The JSON body comes from a `Response` after `fail`, so API clients get the same failure
        // envelope as handler errors.
        Response env;
        env.fail(std::string(t.message));
        body = std::move(env.body);
        type = "application/json; charset=utf-8";
    } else {
        body = std::string(t.message) + "\n";
        type = "text/plain; charset=utf-8";
    }
    std::string out = "HTTP/1.1 " + std::to_string(t.status) + " " + std::string(t.reason) + "\r\n";
    out += "Content-Type: " + std::string(type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // A 415 names the coding the server accepts, so a client can resend the body uncompressed.
    if (r == Refusal::Encoded) out += "Accept-Encoding: identity\r\n";
    out += "Connection: close\r\n\r\n";
    return out + body;
}

// `bodyLength` is meaningful only when `refusal` is `None`.
struct HeadInfo {
    Refusal refusal = Refusal::None;
    std::size_t bodyLength = 0;
    bool api = false;  // the target is under "/api/"
    bool expectContinue = false;
};

// Whether the request line at the start of `in` names an "/api/" path.
bool targetsApi(std::string_view in) {
    // For "GET /api/status HTTP/1.1" the target is "/api/status", so this is true; a request line
    // with no space gives false.
    std::string_view line = in.substr(0, in.find("\r\n"));
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return false;
    std::string_view target = line.substr(sp + 1);
    return target.substr(0, target.find(' ')).starts_with("/api/");
}

std::string_view trimOws(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Reads the framing of a request head (request line and header lines, each
// ended by CR LF, without the empty line that ends the head). Only what
// decides where the request ends is read here; everything else is left to
// the HTTP parser behind. Anything two parsers could read differently is
// refused rather than guessed at.
HeadInfo inspectHead(std::string_view head, std::size_t maxBody) {
    // The API flag is worked out first so that even a malformed head gets the matching kind of
    // refusal body.
    HeadInfo info;
    info.api = targetsApi(head);
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    std::optional<std::uint64_t> length;
    bool unframed = false;
    bool encoded = false;
    auto malformed = [&info] {
        info.refusal = Refusal::Malformed;
        return info;
    };
    // The head was split on CR LF, so a lone CR or LF left inside the request line is refused.
    if (line.find_first_of("\r\n") != std::string_view::npos) return malformed();
    while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        size_t colon = h.find(':');
        // A header line with no colon, or with an empty name, is refused.
        if (colon == 0 || colon == std::string_view::npos) return malformed();
        if (h.find_first_of("\r\n") != std::string_view::npos) return malformed();
        std::string_view name = h.substr(0, colon);
        // Whitespace inside a name, e.g. "Content-Length :", is refused rather than trimmed.
        if (name.find_first_of(" \t") != std::string_view::npos) return malformed();
        std::string_view value = trimOws(h.substr(colon + 1));
        if (equalFoldAscii(name, "Content-Length")) {
            // At most 18 digits keeps the value below 10^18, so the loop that follows cannot
            // overflow 64 bits.
            if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos)
                return malformed();
            std::uint64_t n = 0;
            for (char c : value) n = n * 10 + static_cast<std::uint64_t>(c - '0');
            // Repeated Content-Length headers are accepted only if they agree.
            if (length && *length != n) return malformed();
            length = n;
        } else if (equalFoldAscii(name, "Transfer-Encoding")) {
            // Any Transfer-Encoding value, even one naming no coding, makes the body unframed.
            unframed = true;
        } else if (equalFoldAscii(name, "Content-Encoding")) {
            if (!equalFoldAscii(value, "identity")) encoded = true;
        } else if (equalFoldAscii(name, "Expect")) {
            // When there are several Expect headers, the last one decides.
            info.expectContinue = equalFoldAscii(value, "100-continue");
        }
    }
    // The order sets precedence: unframed before encoded before too large. With no Content-Length
    // the body is 0 bytes.
    if (unframed)
        info.refusal = Refusal::Unframed;
    else if (encoded)
        info.refusal = Refusal::Encoded;
    else if (length.value_or(0) > maxBody)
        info.refusal = Refusal::TooLarge;
    else
        info.bodyLength = static_cast<std::size_t>(length.value_or(0));
    return info;
}

// Worker threads are created on demand, up to `max_` (at least 1), and live until `stop`.
class Pool {
public:
    explicit Pool(size_t max) : max_(std::max<size_t>(max, 1)) {}
    ~Pool() { stop(); }
    Pool(Pool const&) = delete;
    Pool& operator=(Pool const&) = delete;

    void post(std::function<void()> job) {
        std::lock_guard lock(mu_);
        // Jobs posted after `stop` are discarded.
        if (stopping_) return;
        jobs_.push_back(std::move(job));
        // A thread is added only when queued jobs outnumber the idle workers. With 2 idle and 3
        // queued, one more starts if the pool is under `max_`.
        if (jobs_.size() > idle_ && threads_.size() < max_) threads_.emplace_back([this] { work(); });
        ready_.notify_one();
    }

    // Waits for the jobs that are running; queued ones are dropped.
    void stop() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            jobs_.clear();
            // Threads are joined outside the lock, since workers need `mu_` to see `stopping_`.
            threads.swap(threads_);
        }
        ready_.notify_all();
        for (auto& t : threads) t.join();
    }

private:
    void work() {
        std::unique_lock lock(mu_);
        for (;;) {
            ++idle_;
            // `idle_` counts only threads blocked here; `post` reads it to decide whether to
            // spawn.
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (stopping_) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            // The job runs unlocked, so it can post more jobs and other workers keep taking jobs.
            lock.unlock();
            job();
            lock.lock();
        }
    }

    size_t const max_;
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

class Loop {
public:
    using Dispatch = Connections::Dispatch;

    Loop(ServerLimits const& limits, Dispatch dispatch) : limits_(limits), dispatch_(std::move(dispatch)) {}
    ~Loop() { stop(); }
    Loop(Loop const&) = delete;
    Loop& operator=(Loop const&) = delete;

    void start() {
        // The loop closes its own connections when it ends, because `conns_` belongs to the
        // polling thread.
        thread_ = std::thread([this] {
            try {
                run();
            } catch (std::exception const& e) {
                logf("HTTP 连接循环异常: {}", e.what());
            }
            for (auto& [id, c] : conns_) platform::closeSocket(c.sock);
            conns_.clear();
        });
    }
    // Joins the polling thread, then closes sockets that were adopted but never taken from the
    // inbox. It does nothing if the loop never started.
    void stop() {
        if (!thread_.joinable()) return;
        stopping_ = true;
        waker_.wake();
        thread_.join();
        std::lock_guard lock(mu_);
        for (auto s : arrived_) platform::closeSocket(s);
        arrived_.clear();
    }

    // Any thread.
    void adopt(platform::SocketHandle s) {
        {
            std::lock_guard lock(mu_);
            arrived_.push_back(s);
        }
        waker_.wake();
    }
    // An empty `answer` closes the connection without sending; `close` asks for the connection to
    // be closed once the answer is sent.
    void answered(std::uint64_t id, std::string answer, bool close) {
        {
            std::lock_guard lock(mu_);
            finished_.push_back({id, std::move(answer), close});
        }
        waker_.wake();
    }

private:
    enum class Phase {
        Waiting,   // for a request, or the rest of one
        Busy,      // a worker has the request
        Sending,   // the answer
        Draining,  // reading and dropping what the client still sends before we close
    };
    struct Conn {
        platform::SocketHandle sock = platform::invalidSocket;
        Phase phase = Phase::Waiting;
        // Once `need` is known, reads stop at `need` bytes; before that, `in` can hold bytes of a
        // following request, up to `maxHead`.
        std::string in;  // received and not yet handed on
        std::string out;
        size_t sent = 0;
        Clock::time_point deadline;
        Clock::time_point active;  // last byte moved; the quietest is closed first
        bool started = false;      // the pending request has begun
        // Head, the blank line that ends it, and body together; zero until the head has been read.
        size_t need = 0;           // bytes of the pending request, once its head is read
        size_t body = 0;           // of which the body
        size_t reserved = 0;       // of the shared body budget
        bool expectContinue = false;
        // Requests dispatched on this connection, compared with `keepAliveRequests`.
        size_t served = 0;
        bool peerDone = false;  // the client sends nothing more
        bool closeAfter = false;
    };
    struct Finished {
        std::uint64_t id;
        std::string answer;
        bool close;
    };

    // Bodies up to this size are buffered without asking the shared budget.
    static constexpr size_t smallBody = 64u << 10;
    // The most bytes one read takes from a socket per readiness.
    static constexpr size_t chunk = 64u << 10;

    void run() {
        std::vector<platform::PollItem> items;
        std::vector<std::uint64_t> ids;
        while (!stopping_) {
            auto now = Clock::now();
            takeInbox(now);
            expire(now);
            // Slot 0 is always the waker; its id 0 is never issued, because `nextId_` starts at 1.
            items.assign(1, {waker_.handle(), true, false, false});
            ids.assign(1, 0);
            auto next = now + std::chrono::seconds(1);
            for (auto& [id, c] : conns_) {
                // A waiting connection is polled for reading only while `canRead` allows it; a
                // draining one is always read.
                bool read = (c.phase == Phase::Waiting && canRead(c)) || c.phase == Phase::Draining;
                bool write = c.phase == Phase::Sending;
                // A busy connection has no deadline. The poll waits at most one second.
                if (c.phase != Phase::Busy) next = std::min(next, c.deadline);
                items.push_back({c.sock, read, write, false});
                ids.push_back(id);
            }
            // `duration_cast` truncates, so the extra millisecond makes sure the nearest deadline
            // has passed when the poll returns.
            platform::pollSockets(items, std::chrono::duration_cast<std::chrono::milliseconds>(next - now) +
                                             std::chrono::milliseconds(1));
            now = Clock::now();
            if (items[0].ready) waker_.clear();
            for (size_t i = 1; i < items.size(); ++i) {
                if (!items[i].ready) continue;
                auto it = conns_.find(ids[i]);
                if (it == conns_.end()) continue;
                serve(it, now);
            }
        }
    }

    // Both queues are swapped out under the lock and handled without it, so `adopt` and `answered`
    // never wait on connection work.
    void takeInbox(Clock::time_point now) {
        std::vector<platform::SocketHandle> arrived;
        std::vector<Finished> finished;
        {
            std::lock_guard lock(mu_);
            arrived.swap(arrived_);
            finished.swap(finished_);
        }
        for (auto& f : finished) {
            auto it = conns_.find(f.id);
            if (it == conns_.end()) continue;
            Conn& c = it->second;
            // The body reservation ends once the worker's answer is back.
            release(c);
            if (f.answer.empty()) {
                close(it);
                continue;
            }
            c.out = std::move(f.answer);
            c.sent = 0;
            c.phase = Phase::Sending;
            // The connection also closes when the client has already stopped sending.
            c.closeAfter = f.close || c.peerDone;
            c.deadline = now + limits_.send;
        }
        for (auto s : arrived) {
            platform::prepareConnection(s);
            // At the connection limit, the quietest connection that is not busy makes room; if
            // every connection is busy, the new socket is closed.
            if (conns_.size() >= limits_.maxConnections && !evictQuietest()) {
                platform::closeSocket(s);
                continue;
            }
            Conn c;
            c.sock = s;
            c.active = now;
            c.deadline = now + limits_.idle;
            conns_.emplace(nextId_++, std::move(c));
        }
    }

    // Closes the connection that has moved no byte for the longest time,
    // leaving those whose request is running.
    bool evictQuietest() {
        auto quietest = conns_.end();
        for (auto it = conns_.begin(); it != conns_.end(); ++it) {
            if (it->second.phase == Phase::Busy) continue;
            if (quietest == conns_.end() || it->second.active < quietest->second.active) quietest = it;
        }
        if (quietest == conns_.end()) return false;
        close(quietest);
        return true;
    }

    void expire(Clock::time_point now) {
        for (auto it = conns_.begin(); it != conns_.end();) {
            // The iterator moves on before `close` can erase `here`.
            auto here = it++;
            Conn& c = here->second;
            if (c.phase == Phase::Busy || c.deadline > now) continue;
            // A request that began but did not finish in time gets a 408. Idle, sending and
            // draining connections past their deadline are simply closed.
            if (c.phase == Phase::Waiting && c.started) {
                refuse(c, Refusal::TimedOut, targetsApi(c.in), now);
                continue;
            }
            close(here);
        }
    }

    bool canRead(Conn& c) {
        if (c.peerDone) return false;
        // The cap is the head limit until the head is framed, then the exact request size.
        size_t cap = c.need ? c.need : limits_.maxHead;
        if (c.in.size() >= cap) return false;
        // A body over `smallBody` must reserve its full size from the shared budget before any of
        // it is read. When the budget is short, reading pauses until others release it or the
        // deadline passes.
        if (c.need && c.body > smallBody && c.reserved == 0) {
            if (budgetUsed_ + c.body > limits_.bodyBudget) return false;
            c.reserved = c.body;
            budgetUsed_ += c.body;
            sendContinue(c);
        }
        return true;
    }

    void release(Conn& c) {
        budgetUsed_ -= c.reserved;
        c.reserved = 0;
    }

    void close(std::map<std::uint64_t, Conn>::iterator it) {
        release(it->second);
        platform::closeSocket(it->second.sock);
        conns_.erase(it);
    }

    void serve(std::map<std::uint64_t, Conn>::iterator it, Clock::time_point now) {
        Conn& c = it->second;
        switch (c.phase) {
            case Phase::Waiting: {
                size_t cap = c.need ? c.need : limits_.maxHead;
                // Reads at most `chunk` bytes, and never past the cap: with `need` 100000 and
                // 70000 held, room is 30000.
                size_t room = std::min(chunk, cap > c.in.size() ? cap - c.in.size() : 0);
                size_t had = c.in.size();
                c.in.resize(had + room);
                auto r = platform::receiveSome(c.sock, std::span(c.in.data() + had, room));
                // The buffer is grown before the read and shrunk to what arrived, so `in` holds
                // only received bytes.
                c.in.resize(had + r.bytes);
                if (r.outcome == platform::IoOutcome::Failed) return close(it);
                if (r.outcome == platform::IoOutcome::Closed) c.peerDone = true;
                if (r.bytes > 0) c.active = now;
                if (!c.in.empty()) advance(c, it->first, now);
                // A client that stopped sending without a whole request gets nothing.
                if (c.peerDone && c.phase == Phase::Waiting) return close(it);
                return;
            }
            case Phase::Sending: {
                auto r = platform::sendSome(c.sock, std::string_view(c.out).substr(c.sent));
                if (r.outcome == platform::IoOutcome::Failed) return close(it);
                // Nothing was accepted this time; the poll reports writability again.
                if (r.bytes == 0) return;
                c.sent += r.bytes;
                c.active = now;
                c.deadline = now + limits_.send;
                if (c.sent < c.out.size()) return;
                c.out.clear();
                c.sent = 0;
                // Once a closing answer is fully sent, the connection drains instead of closing.
                if (c.closeAfter) {
                    // Closing with unread input would reset the connection
                    // and could destroy the answer before the client read it.
                    platform::shutdownSending(c.sock);
                    c.phase = Phase::Draining;
                    c.in.clear();
                    c.deadline = now + limits_.linger;
                    return;
                }
                // Keep-alive: the connection waits again, and bytes of a next request already
                // buffered are framed at once.
                c.phase = Phase::Waiting;
                c.started = false;
                c.deadline = now + limits_.idle;
                if (!c.in.empty()) advance(c, it->first, now);
                return;
            }
            case Phase::Draining: {
                char scrap[16384];
                auto r = platform::receiveSome(c.sock, scrap);
                // Drained input is thrown away until the client closes, an error occurs or the
                // linger deadline passes.
                if (r.outcome == platform::IoOutcome::Closed || r.outcome == platform::IoOutcome::Failed)
                    return close(it);
                return;
            }
            case Phase::Busy:
                return;
        }
    }

    // Looks at what a waiting connection has received: refuses a request
    // whose head breaks the rules, hands on one that is whole.
    void advance(Conn& c, std::uint64_t id, Clock::time_point now) {
        // The request deadline starts at the first byte and is not extended by later bytes.
        if (!c.started) {
            c.started = true;
            c.deadline = now + limits_.request;
        }
        if (c.need == 0) {
            size_t end = c.in.find("\r\n\r\n");
            // Without a complete head within `maxHead`, the request is refused only once the limit
            // is reached or the terminator lies past it; otherwise more input is awaited.
            if (end == std::string::npos || end + 4 > limits_.maxHead) {
                bool full = end != std::string::npos || c.in.size() >= limits_.maxHead;
                if (full) refuse(c, Refusal::HeadTooLarge, targetsApi(c.in), now);
                return;
            }
            HeadInfo info = inspectHead(std::string_view(c.in).substr(0, end), limits_.maxBody);
            if (info.refusal != Refusal::None) return refuse(c, info.refusal, info.api, now);
            c.need = end + 4 + info.bodyLength;
            c.body = info.bodyLength;
            c.expectContinue = info.expectContinue;
            // Small bodies get their 100 Continue now; large ones get it from `canRead` once the
            // budget is reserved.
            if (c.body <= smallBody) sendContinue(c);
        }
        if (c.in.size() < c.need) return;
        std::string request = c.in.substr(0, c.need);
        c.in.erase(0, c.need);
        c.need = c.body = 0;
        c.expectContinue = false;
        c.phase = Phase::Busy;
        // With `keepAliveRequests` 100, the 100th request is dispatched as closing; so is every
        // request while the loop stops.
        bool closing = ++c.served >= limits_.keepAliveRequests || stopping_;
        dispatch_(id, std::move(request), closing);
    }

    // Tells a client that waits before sending its body to go on, once its
    // body has room.
    void sendContinue(Conn& c) {
        // Sent at most once, only if the client asked and the body has not fully arrived.
        if (!c.expectContinue || c.in.size() >= c.need) return;
        c.expectContinue = false;
        constexpr std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
        // An idle socket takes these few bytes at once; if it does not, the
        // client goes on by itself after its own wait.
        auto r = platform::sendSome(c.sock, line);
        // After a partial interim line no more is read, so the connection is closed on the next
        // read or refused when its deadline passes.
        if (r.outcome == platform::IoOutcome::Done && r.bytes < line.size()) c.peerDone = true;
    }

    // Unread input and the body reservation are dropped; the refusal always ends in draining and
    // closing.
    void refuse(Conn& c, Refusal r, bool api, Clock::time_point now) {
        release(c);
        c.in.clear();
        c.need = c.body = 0;
        c.out = refusalAnswer(r, api);
        c.sent = 0;
        c.phase = Phase::Sending;
        c.closeAfter = true;
        c.deadline = now + limits_.send;
    }

    ServerLimits const limits_;
    Dispatch const dispatch_;
    platform::Waker waker_;
    // Atomic because `stop` sets it from another thread while the loop and `advance` read it.
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    // Guards `arrived_` and `finished_`, the only state shared with other threads.
    std::mutex mu_;
    std::vector<platform::SocketHandle> arrived_;
    std::vector<Finished> finished_;

    // Polling thread only.
    std::map<std::uint64_t, Conn> conns_;
    std::uint64_t nextId_ = 1;
    // The sum of `reserved` over all connections, kept within `limits_.bodyBudget`.
    size_t budgetUsed_ = 0;
};

}  // namespace

// `Workers` reaches the pool through this type.
struct Workers::Impl : Pool {
    using Pool::Pool;
};

Workers::Workers(size_t max) : impl_(std::make_unique<Impl>(max)) {}
Workers::~Workers() = default;
void Workers::post(std::function<void()> job) {
    impl_->post(std::move(job));
}
void Workers::stop() {
    impl_->stop();
}

// `Connections` reaches the loop through this type; its destructor stops the loop through `Loop`'s
// destructor.
struct Connections::Impl : Loop {
    using Loop::Loop;
};

Connections::Connections(ServerLimits const& limits, Dispatch dispatch)
    : impl_(std::make_unique<Impl>(limits, std::move(dispatch))) {}
Connections::~Connections() = default;
void Connections::start() {
    impl_->start();
}
void Connections::stop() {
    impl_->stop();
}
void Connections::adopt(platform::SocketHandle s) {
    impl_->adopt(s);
}
void Connections::answered(std::uint64_t id, std::string answer, bool close) {
    impl_->answered(id, std::move(answer), close);
}

}  // namespace vd::api
