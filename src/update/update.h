// The update check's shared state and the site address derived from the
// default version file.
#pragma once

#include <optional>
#include <string>

namespace vd {

inline constexpr char appVersion[] = "0.2.2";

struct updateInfo {
    std::string Version;
    std::string URL;
    std::string Notes;
};

struct UpdateSnapshot {
    bool tried = false;
    std::string err;
    std::optional<updateInfo> info;
};

[[nodiscard]] UpdateSnapshot updateSnapshot();
void setUpdateState(bool tried, std::string err, std::optional<updateInfo> info);

// Scheme, "://", host and "/" of the default version file's address.
[[nodiscard]] std::string siteURL();

}  // namespace vd
