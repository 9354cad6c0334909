// Requests to the service go through the program's one network client; this
// file only adds the service's hosts, headers and answer rules.
#include "service/service.h"

namespace vd {
namespace {

constexpr size_t bodyCap = 8 * 1024 * 1024;

}  // namespace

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

net::Options ServiceClient::requestOptions(std::string referer) const {
    net::Options o;
    o.cookie = cookie_ ? cookie_() : std::string();
    o.referer = std::move(referer);
    return o;
}

Result<std::string> ServiceClient::apiGetBody(std::string const& url, std::string const& referer,
                                              std::atomic<bool> const* cancel) const {
    // Read once, so that the whole request sees one value even if the user
    // changes the cookie meanwhile.
    net::Options o = requestOptions(referer);
    o.cancel = cancel;
    VD_TRY_ASSIGN(reply, get(url, o));
    return std::move(reply.body);
}

Result<net::Reply> ServiceClient::get(std::string const& url, net::Options o) const {
    // An address that is none is the caller's fault, not the network's.
    if (!net::parseAddress(url)) return fail("不支持的地址（只允许 http 和 https）: " + url);
    o.timeout = timeout_;
    auto got = net_.fetch(url, o, bodyCap);
    if (got.error) {
        if (got.error->cancelled) return fail(got.error->text);
        if (!got.error->answered) return fail("网络请求失败", Error(got.error->text));
        return fail(got.error->text);  // the body broke off after the answer began
    }
    if (got.reply->head.status != 200) return fail("接口返回 HTTP " + std::to_string(got.reply->head.status));
    return std::move(*got.reply);
}

}  // namespace vd
