// The update check: the version file's address, its record, the outcome of
// the last check, and the site address derived from the default file.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace vd {

namespace net {
class Client;
}

inline constexpr char appVersion[] = "0.2.2";

struct updateInfo {
    std::string Version;
    std::string URL;
    std::string Notes;
};

// The version file's keys, which the status and update answers repeat, for
// reading and writing alike.
template <typename U, typename F>
void eachUpdateField(U& u, F&& f) {
    f("version", u.Version);
    f("url", u.URL);
    f("notes", u.Notes);
}

[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, updateInfo& u);
[[nodiscard]] json::Value toJSON(updateInfo const& u);

// The build's default for the version file's address.
[[nodiscard]] std::string defaultUpdateURL();
// The address the check fetches for what the settings hold (absent: the
// default; blank: no check, ""), completed as a user types it: a bare host
// gets "https://" and "/version.json".
[[nodiscard]] std::string updateAddress(std::optional<std::string> const& configured);

struct UpdateSnapshot {
    bool tried = false;
    std::string err;
    std::optional<updateInfo> info;
};

// The outcome of the last update check, shared by the start-up check and
// the page's.
class UpdateChecker {
public:
    explicit UpdateChecker(net::Client& net);

    [[nodiscard]] UpdateSnapshot snapshot() const;
    void set(bool tried, std::string err, std::optional<updateInfo> info);

    // Fetches the version file from `address` (at most 8 s, 1 MiB) and
    // stores the outcome; never fails, the failure goes into the state. An
    // empty address means the check is off.
    void check(std::string const& address);

private:
    net::Client& net_;
    mutable std::mutex mu_;
    UpdateSnapshot state_;
};

// True when version `a` is newer than `b`: dotted numbers compared one by
// one, a leading "v" dropped, text after a segment's digits ignored.
[[nodiscard]] bool versionNewer(std::string_view a, std::string_view b);

// `reference` resolved against `base` as a browser would; an empty reference
// gives the base, one that cannot be resolved is given back trimmed.
[[nodiscard]] std::string resolveURL(std::string const& base, std::string_view reference);

// Scheme, "://", host and "/" of the default version file's address.
[[nodiscard]] std::string siteURL();

}  // namespace vd
