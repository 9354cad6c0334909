#include "task/extras.h"

#include <zlib.h>

#include "library/names.h"
#include "library/write_behind.h"
#include "net/net.h"
#include "platform/platform.h"

namespace vd {
namespace {

constexpr size_t maxCommentBody = 67108864;  // 64 MiB
// Comment files are a few MiB; a stream that inflates beyond this is not one
// of them and must not exhaust memory.
constexpr size_t maxInflated = 256u * 1048576;
// Cover pictures are a few hundred KiB; far more is no picture.
constexpr std::int64_t maxCoverBytes = 32 * 1048576;

enum class Wrap { Gzip = 16 + MAX_WBITS, Zlib = MAX_WBITS, Raw = -MAX_WBITS };

// Inflates `in` up to the end of its compressed stream; what follows that end
// is not looked at, except that a gzip member may be followed by further
// members, whose contents are appended (a gzip file may hold several).
// nullopt when the stream is broken, cut short, or grows past the cap.
std::optional<std::string> inflateAll(std::string_view in, Wrap wrap) {
    z_stream zs{};
    if (inflateInit2(&zs, static_cast<int>(wrap)) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[65536];
    bool complete = false;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(buf, sizeof buf - zs.avail_out);
        if (out.size() > maxInflated) break;
        if (rc == Z_STREAM_END) {
            bool another = wrap == Wrap::Gzip && zs.avail_in >= 2 && zs.next_in[0] == 0x1F && zs.next_in[1] == 0x8B;
            if (wrap == Wrap::Gzip && zs.avail_in > 0 && !another) break;  // not a gzip member
            if (!another) {
                complete = true;
                break;
            }
            if (inflateReset(&zs) != Z_OK) break;
            continue;
        }
        if (zs.avail_in == 0 && zs.avail_out != 0) break;  // input ended inside the stream
    }
    inflateEnd(&zs);
    if (!complete || out.empty()) return std::nullopt;
    return out;
}

// Plain HTTP to a host on the network would carry the login cookie in the
// clear; the picture hosts answer over HTTPS as well.
std::string secureCover(std::string const& url) {
    auto a = net::parseAddress(url);
    if (!a || a->scheme != "http" || net::isLoopbackHost(a->host)) return url;
    return "https://" + url.substr(7);
}

// The picture goes to a temporary name beside its final one, which it gets
// only once complete: a failed fetch leaves no empty or cut picture.
Result<std::int64_t> downloadCover(ServiceClient const& svc, std::string const& url, std::string const& dest,
                                   DownloadEnv const& env, WriteBehind* behind) {
    removeStaleParts(dest);
    std::string const part = partNameFor(dest);
    DownloadEnv limited = env;
    limited.sizeLimit = maxCoverBytes;
    auto r = downloadWithRetry(svc.net(), {url}, part, svc.requestOptions(svc.webBase() + "/"), nullptr, limited);
    if (r) {
        auto ready = behind ? behind->note({dest, *r, false}) : platform::syncFile(part);
        // A picture fetched again replaces the one there.
        if (ready) ready = platform::renameReplacing(part, dest);
        if (!ready) {
            if (behind) behind->forget(dest);
            r = tl::unexpected(ready.error());
        }
    }
    if (!r) (void)platform::removeFile(part);
    return r;
}

}  // namespace

std::string inflateMaybe(std::string const& data) {
    std::string_view d(data);
    if (d.size() > 4 && d.substr(0, 5) == "<?xml") return data;
    if (d.size() > 2 && static_cast<unsigned char>(d[0]) == 0x1F && static_cast<unsigned char>(d[1]) == 0x8B)
        if (auto out = inflateAll(d, Wrap::Gzip)) return *out;
    if (auto out = inflateAll(d, Wrap::Zlib)) return *out;
    if (d.size() > 2)
        if (auto out = inflateAll(d.substr(2), Wrap::Raw)) return *out;
    if (auto out = inflateAll(d, Wrap::Raw)) return *out;
    return data;
}

Result<std::int64_t> downloadDanmaku(ServiceClient const& svc, std::int64_t cid, std::string const& dest,
                                     WriteBehind* behind) {
    std::string const url = svc.commentBase() + "/" + std::to_string(cid) + ".xml";
    net::Options o = svc.requestOptions(svc.webBase() + "/");
    o.idleLimit = std::chrono::seconds(60);
    auto got = svc.net().fetch(url, o, maxCommentBody);
    if (got.error && !got.error->answered) return fail("连接失败: " + got.error->text);
    if (got.error) return fail(got.error->text);
    if (got.reply->head.status != 200) return fail("服务器返回 HTTP " + std::to_string(got.reply->head.status));

    std::string content = inflateMaybe(got.reply->body);
    if (content.find("<i>") == std::string::npos) return fail("返回内容不是有效的弹幕 XML");
    // Written beside the video under a temporary name and renamed when
    // complete: a cut-off file never carries the final name.
    auto bytes = std::span(reinterpret_cast<std::uint8_t const*>(content.data()), content.size());
    auto const size = static_cast<std::int64_t>(content.size());
    if (behind) VD_TRY(behind->note({dest, size, false}));
    if (auto w = platform::writeFileReplacing(dest, bytes, 0644, behind == nullptr); !w) {
        if (behind) behind->forget(dest);
        return tl::unexpected(w.error());
    }
    return size;
}

std::optional<std::vector<std::string>> downloadExtras(ServiceClient const& svc, std::string const& stem,
                                                       std::int64_t cid, std::string const& cover, bool wantDanmaku,
                                                       bool wantCover, DownloadEnv const& env, WriteBehind* behind,
                                                       std::vector<std::string>* written) {
    std::optional<std::vector<std::string>> results;
    auto wrote = [&](std::string const& path) {
        if (written) written->push_back(path);
    };
    if (wantDanmaku && cid != 0) {
        std::string const dest = stem + std::string(danmakuSuffix);
        auto r = downloadDanmaku(svc, cid, dest, behind);
        if (r) wrote(dest);
        if (!results) results.emplace();
        results->push_back(r ? "弹幕 " + humanBytes(*r) : "弹幕失败: " + r.error().text());
    }
    if (wantCover && !cover.empty()) {
        std::string const dest = stem + std::string(coverSuffix);
        auto r = downloadCover(svc, secureCover(cover), dest, env, behind);
        if (r) wrote(dest);
        if (!results) results.emplace();
        results->push_back(r ? "封面 " + humanBytes(*r) : "封面失败: " + r.error().text());
    }
    return results;
}

}  // namespace vd
