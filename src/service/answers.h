// The service's answers decoded without the network: what parseVideo,
// parseBangumi and fetchPlayurlRaw do with a body once apiGet fetched it.
// Separate from service.h because only those and the fuzz target need it.
#pragma once

#include <cstdint>
#include <string_view>

#include "service/service.h"

namespace vd {

// A video information answer: the result without qualities, or the decoder's
// error, or "取视频信息失败: …" for a refusal.
[[nodiscard]] Result<ParseResult> videoFromAnswer(std::string_view body);
// A season information answer for the linked episode `epid`.
[[nodiscard]] Result<ParseResult> bangumiFromAnswer(std::int64_t epid, std::string_view body);
// A playurl answer of the video (pgc false) or series endpoint.
[[nodiscard]] Result<PlayurlData> playurlFromAnswer(bool pgc, std::string_view body);

}  // namespace vd
