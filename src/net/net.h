// The program's one way out to the network. Every outgoing request (service
// API, media streams, comments, covers, the version file) goes through a
// Client, which alone decides what may be contacted and what is sent:
// only http and https, on every redirect hop as well; the login cookie only
// over https, or over plain http to this machine when no proxy could read
// it on the way; no header of its own beyond the user agent, which is a
// browser's unless the caller names another. The proxy in force is the
// client's (the settings'), or one request's own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/proxy.h"

namespace vd::net {

// The parts of an absolute http(s) address that the rules look at; nullopt
// for anything else (another scheme, no host, not an address at all).
struct Address {
    std::string scheme;  // "http" or "https"
    std::string host;    // as parsed: "127.0.0.1", "[::1]", "example.com"
    std::string port;    // empty when the scheme's default
};
[[nodiscard]] std::optional<Address> parseAddress(std::string const& url);

// True for a host that is this machine: 127.0.0.0/8 written as a plain
// dotted quad, ::1, or "localhost". Decided on the parsed host name, never
// on a prefix ("127.evil.example" and "localhost.evil.example" are not).
[[nodiscard]] bool isLoopbackHost(std::string_view host);
// The login cookie may travel to `url`: over https, or over plain http only
// to this machine.
[[nodiscard]] bool cookieAllowed(std::string const& url);
// The same, for a request that leaves through `via`: a proxy reads a plain
// http request whole (an HTTP proxy gets it as it is, a SOCKS proxy relays
// its bytes), so over plain http the cookie goes only where no proxy is in
// the way. Through the system's proxy that is where the environment names
// no proxy for http (http_proxy, all_proxy, ALL_PROXY) or no_proxy lists
// the host itself; https carries it inside TLS through any proxy.
[[nodiscard]] bool cookieAllowed(std::string const& url, Proxy const& via);
// `reference` resolved against `base` as a browser would; an empty
// reference gives the base, one that cannot be resolved is given back
// trimmed.
[[nodiscard]] std::string resolveURL(std::string const& base, std::string_view reference);
// Why `url` is not an address at all; empty when it parses.
[[nodiscard]] std::string urlError(std::string const& url);
// "host" or "host:port" for log lines; the text itself when it is no address.
[[nodiscard]] std::string hostOf(std::string const& url);
// An address as a user types it, made whole: trimmed, "https://" put in
// front when it names no scheme (any scheme it names is kept), and
// `defaultPath` as its path when it has none or only "/". Text that does not
// parse is given back trimmed; blank text gives "".
[[nodiscard]] std::string completeURL(std::string_view text, std::string_view defaultPath);

// What every request says it is unless Options names another: the service
// answers some of its endpoints only to a browser.
inline constexpr char browserUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

struct Options {
    std::string userAgent = browserUserAgent;
    std::string cookie;                    // sent as "Cookie" only where cookieAllowed()
    std::string referer;                   // sent as "Referer" when not empty
    std::int64_t from = 0;                 // > 0: ask for the bytes from here on (Range)
    std::chrono::milliseconds timeout{0};  // the whole exchange; 0: none
    std::chrono::seconds idleLimit{0};     // end a transfer that receives nothing this long; 0: none
    int maxRedirects = 10;
    // When set (by another thread), the exchange ends within about a second
    // as if its sink had ended it.
    std::atomic<bool> const* cancel = nullptr;
    bool keepSetCookie = false;          // collect the final answer's Set-Cookie values into Head
    std::int64_t maxBytesPerSecond = 0;  // receive no faster than this; 0: no limit
    // When set, the request is a POST of this form body
    // (application/x-www-form-urlencoded); a redirect of it is not followed.
    std::optional<std::string> form;
    // A redirect is the answer itself: not followed, its Location in Head.
    bool keepRedirect = false;
    // This request's own way out instead of the client's (a proxy the user
    // is trying before saving it).
    std::optional<Proxy> proxy;
};

// `text` percent-encoded for a form or query value: only A-Za-z0-9-_.~ stay.
[[nodiscard]] std::string formEncoded(std::string_view text);

// A proxy that refused the user and password given to it (or asked for
// some and got none): its HTTP 407, a tunnel's 401 or 407, or a SOCKS5
// refusal.
inline constexpr char proxyAuthRefusedText[] = "代理拒绝了用户名或密码（HTTP 407，请检查代理的用户名和密码）";

// What a host may make us keep of its Set-Cookie headers: a value beyond
// these is dropped whole, since a cut cookie is a wrong one.
inline constexpr size_t maxSetCookies = 32;
inline constexpr size_t maxSetCookieBytes = 4096;

// The head of the final answer (after redirects).
struct Head {
    long status = 0;
    std::int64_t length = -1;  // Content-Length; -1 when not given
    std::string contentRange;  // the header's value, empty when absent
    // The final answer's Set-Cookie values in the order sent (those of a
    // redirect are not kept), when Options::keepSetCookie asked for them.
    std::vector<std::string> setCookie;
    // The Location of a redirect kept as the answer (Options::keepRedirect);
    // empty otherwise.
    std::string location;
};

// Where a streamed body goes. Each call returning false ends the transfer.
class Sink {
public:
    virtual ~Sink() = default;
    // The final answer's head arrived; called once, before any body byte.
    [[nodiscard]] virtual bool begin(Head const& head) = 0;
    [[nodiscard]] virtual bool write(char const* data, size_t n) = 0;
    // Polled while the transfer runs, also while nothing arrives.
    [[nodiscard]] virtual bool stopRequested() { return false; }
};

struct Outcome {
    bool answered = false;   // the final answer's head arrived (begin was called)
    bool ended = false;      // begin, write or stopRequested ended the transfer
    bool cancelled = false;  // Options::cancel ended it (ended is set too)
    Head head;
    // Set when the transfer did not complete for a reason of the network
    // or of the rules (refused scheme, too many redirects, time-out…); not
    // set when the sink or the cancel flag ended it. A network failure reads
    // as what happened in the user's words, then libcurl's detail:
    // "连接被拒绝（…）: Failed to connect to …".
    std::optional<std::string> error;
    // With error: the network or the far end could not be reached, or the
    // connection broke off (refused, reset, name lookup failed, timed out);
    // worth waiting out rather than counting as a failed try.
    bool unreachable = false;
};

struct Reply {
    Head head;
    std::string body;
    bool capped = false;  // the body went past the cap; the rest was not read
};

// A failed fetch: `answered` tells whether the failure came after the
// answer had begun (the body broke off) or before (no answer at all).
struct FetchError {
    bool answered = false;
    std::string text;
    bool cancelled = false;  // Options::cancel ended it; text is cancelledText
    bool unreachable = false;  // as Outcome::unreachable
};

// The text of a request ended by Options::cancel.
inline constexpr char cancelledText[] = "已取消";

class Client {
public:
    Client();
    ~Client();
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;

    // GETs `url` into `sink`. Safe to call from several threads at once.
    [[nodiscard]] Outcome stream(std::string const& url, Options const& options, Sink& sink);

    // GETs `url` and keeps at most `cap` bytes of its body. A transfer ended
    // by Options::cancel is an error.
    struct Fetched {
        std::optional<Reply> reply;
        std::optional<FetchError> error;
    };
    [[nodiscard]] Fetched fetch(std::string const& url, Options const& options, size_t cap);

    // How every request leaves from now on, unless it names its own.
    void setProxy(Proxy proxy);
    [[nodiscard]] Proxy proxy() const;

    // Certificates (PEM) to trust beside the system's own from now on. Only
    // the tests' fake service, which serves its own certificate, has any
    // use for this; the program takes them only when it talks to that fake
    // (-service-base), never for the real service.
    void trustAlso(std::string pem);

    // The best speed (bytes/s) a download over this client has sampled since
    // it was made: what the link can do, against which a source is judged
    // slow. Never lowered.
    [[nodiscard]] std::int64_t bestSpeed() const { return bestSpeed_.load(); }
    void noteSpeed(std::int64_t bytesPerSecond);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<std::int64_t> bestSpeed_{0};
};

}  // namespace vd::net
