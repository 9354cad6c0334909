#include <filesystem>

#include <zlib.h>

#include "common/paths.h"
#include "library/library.h"
#include "net/net.h"
#include "platform/platform.h"
#include "service/service.h"
#include "task/task.h"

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
                                   DownloadEnv const& env) {
    removeStaleParts(dest);
    std::string const part = partNameFor(dest);
    DownloadEnv limited = env;
    limited.sizeLimit = maxCoverBytes;
    auto r = downloadWithRetry(svc.net(), {url}, part, svc.requestOptions(svc.webBase() + "/"), nullptr, limited);
    if (r) {
        std::error_code ec;
        std::filesystem::rename(pathOf(part), pathOf(dest), ec);
        if (ec) r = fail("rename " + dest + ": " + ec.message());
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

Result<std::int64_t> downloadDanmaku(ServiceClient const& svc, std::int64_t cid, std::string const& dest) {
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
    if (auto w = platform::writeFileReplacing(dest, bytes, 0644); !w) return tl::unexpected(w.error());
    return static_cast<std::int64_t>(content.size());
}

std::optional<std::vector<std::string>> downloadExtras(ServiceClient const& svc, std::string const& stem,
                                                       std::int64_t cid, std::string const& cover, bool wantDanmaku,
                                                       bool wantCover, DownloadEnv const& env) {
    std::optional<std::vector<std::string>> results;
    if (wantDanmaku && cid != 0) {
        auto r = downloadDanmaku(svc, cid, stem + std::string(danmakuSuffix));
        if (!results) results.emplace();
        results->push_back(r ? "弹幕 " + humanBytes(*r) : "弹幕失败: " + r.error().text());
    }
    if (wantCover && !cover.empty()) {
        auto r = downloadCover(svc, secureCover(cover), stem + std::string(coverSuffix), env);
        if (!results) results.emplace();
        results->push_back(r ? "封面 " + humanBytes(*r) : "封面失败: " + r.error().text());
    }
    return results;
}

namespace {

// The path without its extension: from the last "." of the last element.
std::string stemOf(std::string const& path) {
    size_t slash = path.find_last_of("/\\");
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

}  // namespace

Result<std::optional<std::vector<std::string>>> refetchExtras(ServiceClient const& svc, LibraryIndex const& library,
                                                              std::string const& path, bool wantDanmaku,
                                                              bool wantCover) {
    auto meta = library.lookup(path);
    if (!meta) return fail("这个文件不在索引里，无法确定它对应哪个视频。补抓只对本工具下载的文件有效。");
    std::int64_t aid = 0, cid = 0;
    std::string cover;
    std::optional<Result<ParseResult>> parsed;
    if (meta->Kind == ItemKind::Bangumi && meta->EPID != 0)
        parsed = svc.parseBangumi(meta->EPID);
    else if (!meta->BVID.empty())
        parsed = svc.parseVideo(meta->BVID);
    if (parsed && *parsed) {
        aid = (*parsed)->AID;
        cid = (*parsed)->CID;
        cover = (*parsed)->Cover;
    }
    if (aid == 0 || cid == 0) return fail("无法确定这个视频的 aid/cid（来源可能已失效）");
    return downloadExtras(svc, stemOf(path), cid, cover, wantDanmaku, wantCover);
}

}  // namespace vd
