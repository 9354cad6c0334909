// The side files of a saved video: its comments (danmaku) as XML and its
// cover picture, written beside it under its stem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "download/download.h"
#include "service/service.h"

namespace vd {

class WriteBehind;

// Danmaku and cover beside `stem` + ".mp4", as asked; one result text for
// each tried ("弹幕 1.2 MB", "封面失败: …"), nullopt when nothing was tried.
// With `behind`, no file waits for the disk: each is noted there before it
// gets its name, and its path is added to `written` for the caller to have
// flushed; without, each is on the disk before it gets its name.
[[nodiscard]] std::optional<std::vector<std::string>> downloadExtras(
    ServiceClient const& svc, std::string const& stem, std::int64_t cid, std::string const& cover, bool wantDanmaku,
    bool wantCover, DownloadEnv const& env = defaultDownloadEnv(), WriteBehind* behind = nullptr,
    std::vector<std::string>* written = nullptr);
[[nodiscard]] Result<std::int64_t> downloadDanmaku(ServiceClient const& svc, std::int64_t cid, std::string const& dest,
                                                   WriteBehind* behind = nullptr);
// The comment host's answer, inflated when it came compressed (gzip, zlib or
// raw deflate); anything else as it is.
[[nodiscard]] std::string inflateMaybe(std::string const& data);

}  // namespace vd
