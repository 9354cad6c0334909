// Requests to the service go through the program's one network client; this
// file adds the service's hosts, headers and answer rules: the device
// cookies, the signature of the signed endpoints, and how a throttled
// request is tried again.
#include <algorithm>
#include <chrono>
#include <thread>

#include "common/log.h"
#include "service/answers.h"

namespace vd {
namespace {

constexpr size_t bodyCap = 8 * 1024 * 1024;

Error::Tag const throttledTag;

// The envelope with its data left as it is, to see what kind of answer it is.
using Envelope = DataAnswer<json::Value>;

// A signed endpoint that did not take the signature answers success with a
// voucher and nothing else.
bool voucherOnly(Envelope const& e) {
    return e.Code == 0 && e.Data.is_object() && e.Data.size() == 1 && e.Data.contains("v_voucher");
}

struct WbiImg {
    std::string ImgURL;
    std::string SubURL;
};
struct NavKeys {
    WbiImg Img;
};
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, WbiImg& w) {
    return r.field("img_url", w.ImgURL).field("sub_url", w.SubURL).result();
}
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, NavKeys& n) {
    return r.field("wbi_img", n.Img).result();
}

struct Fingerprint {
    std::string B3;
    std::string B4;
};
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, Fingerprint& f) {
    return r.field("b_3", f.B3).field("b_4", f.B4).result();
}

// A device id goes into the Cookie header as it is: nothing in it may end
// the pair or the header.
bool cookieSafe(std::string_view v) {
    return !v.empty() && v.size() <= 256 && std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
               c == '.' || c == '%' || c == '+' || c == '/' || c == '=';
    });
}

// "buvid3=…; buvid4=…" when both values can be sent as they are; else empty.
std::string deviceCookieText(std::string_view b3, std::string_view b4) {
    if (!cookieSafe(b3) || !cookieSafe(b4)) return {};
    return "buvid3=" + std::string(b3) + "; buvid4=" + std::string(b4);
}

// A stored text of the shape deviceCookieText makes, or empty.
std::string storedDeviceCookies(std::string const& text) {
    constexpr std::string_view first = "buvid3=", second = "; buvid4=";
    auto mid = text.find(second);
    if (!text.starts_with(first) || mid == std::string::npos) return {};
    return deviceCookieText(std::string_view(text).substr(first.size(), mid - first.size()),
                            std::string_view(text).substr(mid + second.size()));
}

// Waits `span`, or less when `cancel` is set; false when it was.
bool pause(std::chrono::milliseconds span, std::atomic<bool> const* cancel) {
    auto const until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        if (cancel && cancel->load()) return false;
        auto left = until - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
    return !(cancel && cancel->load());
}

// A fetch without a whole answer; a body that broke off after the answer
// began is not wrapped.
Error fetchFailure(net::FetchError const& e) {
    if (e.cancelled) return Error(e.text);
    if (e.answered) return e.unreachable ? Error(e.text, unreachableTag) : Error(e.text);
    return e.unreachable ? Error("网络请求失败", unreachableTag, Error(e.text)) : Error("网络请求失败", Error(e.text));
}

// An answer other than 200 as the failure it is: a 407 comes from a proxy
// in the way, never from the service.
tl::unexpected<Error> statusFailure(long status) {
    if (status == 407) return fail(net::proxyAuthRefusedText);
    return fail("接口返回 HTTP " + std::to_string(status));
}

}  // namespace

bool isThrottled(Error const& e) {
    return e.has(throttledTag);
}

Error refusalError(std::string raw, std::int64_t code) {
    std::string_view sentence;
    switch (code) {
        case -101:
            sentence = "需要先登录（在「登录」里扫码或粘贴 Cookie）";
            break;
        case -403:
            sentence = "没有权限访问（可能需要大会员，或账号受到限制）";
            break;
        case -404:
            sentence = "找不到这个视频（可能已删除或链接有误）";
            break;
        case 62002:
            sentence = "这个视频已被设为不可见";
            break;
        case 62004:
            sentence = "这个视频还在审核中，请过一阵再试";
            break;
        case 62012:
            sentence = "这个视频只有 UP 主自己能看";
            break;
        default:
            return Error(std::move(raw));
    }
    // Gone, hidden or private stays so however often it is asked.
    bool const lasting = code == -404 || code == 62002 || code == 62012;
    if (lasting) return Error(std::string(sentence), finalTag, Error(std::move(raw))).plainly();
    return Error(std::string(sentence), Error(std::move(raw))).plainly();
}

ServiceClient::ServiceClient(net::Client& net, std::string base, std::function<std::string()> cookie,
                             std::chrono::milliseconds timeout)
    : net_(net), base_(std::move(base)), cookie_(std::move(cookie)), timeout_(timeout) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

std::string ServiceClient::baseOr(char const* real) const {
    return base_.empty() ? std::string(real) : base_;
}

std::string ServiceClient::apiBase() const {
    return baseOr("https://api.bilibili.com");
}
std::string ServiceClient::webBase() const {
    return baseOr("https://www.bilibili.com");
}
std::string ServiceClient::commentBase() const {
    return baseOr("https://comment.bilibili.com");
}
std::string ServiceClient::passportBase() const {
    return baseOr("https://passport.bilibili.com");
}

std::string ServiceClient::videoPageURL(std::string_view bvid) const {
    return webBase() + "/video/" + std::string(bvid) + "/";
}
std::string ServiceClient::episodePageURL(std::int64_t epid) const {
    return webBase() + "/bangumi/play/ep" + std::to_string(epid);
}

void ServiceClient::setPacing(ServicePacing pacing) {
    pacing_ = std::move(pacing);
}

void ServiceClient::setDeviceCookieStore(DeviceCookieStore store) {
    deviceStore_ = std::move(store);
}

std::int64_t ServiceClient::now() const {
    if (pacing_.now) return pacing_.now();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

net::Options ServiceClient::requestOptions(std::string referer) const {
    net::Options o;
    o.cookie = cookie_ ? cookie_() : std::string();
    o.referer = std::move(referer);
    return o;
}

Result<std::string> ServiceClient::apiGetBody(std::string const& url, std::string const& referer,
                                              std::atomic<bool> const* cancel) const {
    return answer([&](bool) -> Result<std::string> { return url; }, referer, cancel, false);
}

Result<std::string> ServiceClient::signedGetBody(std::string const& path,
                                                 std::vector<std::pair<std::string, std::string>> const& params,
                                                 std::string const& referer, std::atomic<bool> const* cancel) const {
    return answer(
        [&](bool fresh) -> Result<std::string> {
            VD_TRY_ASSIGN(mixin, mixinKey(fresh, cancel));
            return apiBase() + path + "?" + wbiSignedQuery(params, mixin, now());
        },
        referer, cancel, true);
}

Result<std::string> ServiceClient::answer(std::function<Result<std::string>(bool fresh)> const& address,
                                          std::string const& referer, std::atomic<bool> const* cancel,
                                          bool isSigned) const {
    std::string const device = deviceCookies(cancel);
    bool fresh = false;
    std::size_t waited = 0;
    for (;;) {
        VD_TRY_ASSIGN(url, address(fresh));
        // An address that is none is the caller's fault, not the network's.
        if (!net::parseAddress(url)) return fail("不支持的地址（只允许 http 和 https）: " + url);
        // Read once, so that the whole request sees one value even if the
        // user changes the cookie meanwhile.
        net::Options o = requestOptions(referer);
        if (!device.empty()) o.cookie = o.cookie.empty() ? device : o.cookie + "; " + device;
        o.cancel = cancel;
        o.timeout = timeout_;
        auto got = net_.fetch(url, o, bodyCap);
        if (got.error) return tl::unexpected(fetchFailure(*got.error));
        long const status = got.reply->head.status;
        std::string what;  // the throttling seen, for the failure
        std::string message;
        bool voucher = false;
        if (status != 200 && status != 412) return statusFailure(status);
        if (auto envelope = json::decode<Envelope>(got.reply->body); envelope) {
            if (envelope->Code == -412 || envelope->Code == -352) what = "code=" + std::to_string(envelope->Code);
            voucher = isSigned && voucherOnly(*envelope);
            if (voucher) what = "code=-352";
            message = envelope->Message;
        }
        if (status == 412) what = "HTTP 412";
        if (what.empty()) return std::move(got.reply->body);
        // A refused signature may be a day's keys gone stale: once with new ones.
        if (isSigned && !fresh && (voucher || what == "code=-352")) {
            fresh = true;
            continue;
        }
        if (waited < pacing_.throttleWaits.size()) {
            logf("[服务] 请求被限流（{}），{} 毫秒后重试", what, pacing_.throttleWaits[waited].count());
            if (!pause(pacing_.throttleWaits[waited++], cancel)) return fail(net::cancelledText);
            continue;
        }
        std::string const text = std::string(throttledText) + " (" + what + ")";
        if (message.empty() || message == "0") return tl::unexpected(Error(text, throttledTag).plainly());
        return tl::unexpected(Error(text, throttledTag, Error(message)).plainly());
    }
}

Result<std::string> ServiceClient::mixinKey(bool fresh, std::atomic<bool> const* cancel) const {
    std::int64_t const day = now() / 86400;
    {
        std::lock_guard lock(mu_);
        if (!fresh && day == mixinDay_ && !mixin_.empty()) return mixin_;
    }
    // The keys come with the account's nav answer, logged in or not.
    net::Options o = requestOptions(webBase() + "/");
    o.cancel = cancel;
    VD_TRY_ASSIGN(reply, get(apiBase() + "/x/web-interface/nav", o));
    auto nav = json::decode<DataAnswer<NavKeys>>(reply.body);
    if (!nav) return fail("取签名密钥失败", nav.error());
    std::string const img = wbiKeyOf(nav->Data.Img.ImgURL);
    std::string const sub = wbiKeyOf(nav->Data.Img.SubURL);
    if (img.size() + sub.size() < 64) return fail("取签名密钥失败: 回答里没有完整的密钥");
    std::string mixin = wbiMixinKey(img, sub);
    std::lock_guard lock(mu_);
    mixin_ = mixin;
    mixinDay_ = day;
    return mixin;
}

std::string ServiceClient::deviceCookies(std::atomic<bool> const* cancel) const {
    // A client made without a store (in tests of other parts) sends none.
    if (!deviceStore_.load) return {};
    {
        std::lock_guard lock(mu_);
        if (device_) return *device_;
    }
    std::string value = storedDeviceCookies(deviceStore_.load());
    if (value.empty()) {
        net::Options o = requestOptions(webBase() + "/");
        o.cancel = cancel;
        if (auto reply = get(apiBase() + "/x/frontend/finger/spi", o)) {
            if (auto ids = json::decode<DataAnswer<Fingerprint>>(reply->body); ids && ids->Code == 0)
                value = deviceCookieText(ids->Data.B3, ids->Data.B4);
        }
        // Without them requests still go out; the service may be stricter.
        if (value.empty()) {
            logf("[服务] 无法取得设备标识，本次运行不带设备 Cookie");
        } else if (deviceStore_.save) {
            deviceStore_.save(value);
        }
    }
    std::lock_guard lock(mu_);
    device_ = value;
    return value;
}

Result<net::Reply> ServiceClient::get(std::string const& url, net::Options o) const {
    // An address that is none is the caller's fault, not the network's.
    if (!net::parseAddress(url)) return fail("不支持的地址（只允许 http 和 https）: " + url);
    o.timeout = timeout_;
    auto got = net_.fetch(url, o, bodyCap);
    if (got.error) return tl::unexpected(fetchFailure(*got.error));
    if (got.reply->head.status != 200) return statusFailure(got.reply->head.status);
    return std::move(*got.reply);
}

}  // namespace vd
