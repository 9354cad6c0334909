#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <curl/curl.h>
#include <zlib.h>

#include "library/library.h"
#include "platform/platform.h"
#include "service/service.h"
#include "settings/settings.h"
#include "task/task.h"

namespace vd {
namespace {

constexpr size_t maxCommentBody = 67108864;  // 64 MiB
// Comment files are a few MiB; a stream that inflates beyond this is not one
// of them and must not exhaust memory.
constexpr size_t maxInflated = 256u * 1048576;

enum class Wrap { Gzip = 16 + MAX_WBITS, Zlib = MAX_WBITS, Raw = -MAX_WBITS };

// Inflates the whole of `in`; nullopt when the stream is broken, does not
// end exactly at the end of the input, or grows past the cap.
std::optional<std::string> inflateAll(std::string_view in, Wrap wrap) {
    z_stream zs{};
    if (inflateInit2(&zs, static_cast<int>(wrap)) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(buf, sizeof buf - zs.avail_out);
        if (out.size() > maxInflated) {
            rc = Z_MEM_ERROR;
            break;
        }
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            rc = Z_BUF_ERROR;  // input ended inside the stream
            break;
        }
    }
    bool complete = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    if (!complete || out.empty()) return std::nullopt;
    return out;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* body = static_cast<std::string*>(user);
    size_t len = size * n;
    size_t room = maxCommentBody - std::min(maxCommentBody, body->size());
    body->append(data, std::min(len, room));
    // Past the cap the rest is simply not read.
    return body->size() >= maxCommentBody ? 0 : len;
}

// Plain HTTP to a host on the network would carry the login cookie in the
// clear; the picture hosts answer over HTTPS as well.
std::string secureCover(std::string const& url) {
    if (url.rfind("http://", 0) != 0) return url;
    if (isLoopbackURL(url)) return url;
    return "https://" + url.substr(7);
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

Result<std::int64_t> downloadDanmaku(std::int64_t cid, std::string const& dest) {
    std::string const url = commentBase() + "/" + std::to_string(cid) + ".xml";
    CURL* curl = curl_easy_init();
    if (!curl) return fail("连接失败: 无法创建 HTTP 客户端");
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, ("Referer: " + webBase() + "/").c_str());
    if (std::string cookie = loginCookie(); !cookie.empty())
        headers = curl_slist_append(headers, ("Cookie: " + cookie).c_str());
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    bool capped = rc == CURLE_WRITE_ERROR && body.size() >= maxCommentBody;
    if (rc != CURLE_OK && !capped && status == 0) return fail("连接失败: " + text);
    if (status != 200) return fail("服务器返回 HTTP " + std::to_string(status));
    if (rc != CURLE_OK && !capped) return fail(text);

    std::string content = inflateMaybe(body);
    if (content.find("<i>") == std::string::npos) return fail("返回内容不是有效的弹幕 XML");
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("open " + dest + ": " + platform::errnoText(errno));
    size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail("write " + dest + ": " + platform::errnoText(err));
        }
        off += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return fail("close " + dest + ": " + platform::errnoText(errno));
    return static_cast<std::int64_t>(content.size());
}

std::optional<std::vector<std::string>> downloadExtras(std::string const& stem, std::int64_t cid,
                                                       std::string const& cover, bool wantDanmaku, bool wantCover,
                                                       DownloadEnv const& env) {
    std::optional<std::vector<std::string>> results;
    if (wantDanmaku && cid != 0) {
        auto r = downloadDanmaku(cid, stem + std::string(danmakuSuffix));
        if (!results) results.emplace();
        results->push_back(r ? "弹幕 " + humanBytes(*r) : "弹幕失败: " + r.error().text());
    }
    if (wantCover && !cover.empty()) {
        auto r =
            downloadWithRetry({secureCover(cover)}, stem + std::string(coverSuffix), webBase() + "/", nullptr, env);
        if (!results) results.emplace();
        results->push_back(r ? "封面 " + humanBytes(*r) : "封面失败: " + r.error().text());
    }
    return results;
}

}  // namespace vd
