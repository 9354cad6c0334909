// Version comparison and address resolution of the update check.
#include <gtest/gtest.h>

#include "net/net.h"
#include "update/update.h"

namespace vd {
namespace {

TEST(VersionNewer, AgainstTheRunningVersion) {
    struct Case {
        char const* version;
        bool newer;
    };
    Case const cases[] = {
        {"0.3.0", true},      {"v0.2.10", true},       {"0.2.2.1", true},
        {"0.2.2.0", false},   {"0.2.2", false},        {"  v0.2.2 \t", false},
        {"0.2.3-beta", true}, {"0.2.2rc1", false},     {"1.0rc", true},
        {"V1.0", false},      {"0.2.1", false},        {"0.10", true},
        {"", false},          {"vv1", false},          {"0. 3", true},
        {"0.+3", true},       {"0.-3", false},         {"99999999999999999999", false},
        {"1", true},          {"0.2.2.0.0.0.1", true}, {"0..3", false},
    };
    for (auto const& [version, newer] : cases) EXPECT_EQ(versionNewer(version, appVersion), newer) << version;
}

TEST(VersionNewer, NeitherSideOfAnEqualPairIsNewer) {
    // Equality must hold both ways, so "1.2" and "v1.2.0" are treated as the same version.
    EXPECT_FALSE(versionNewer("1.2", "v1.2.0"));
    EXPECT_FALSE(versionNewer("v1.2.0", "1.2"));
    // A part written "-1" ranks below 2, so 0.2.2 is newer than "0.2.-1".
    EXPECT_TRUE(versionNewer("0.2.2", "0.2.-1"));
}

TEST(ResolveURL, ReferencesAgainstTheVersionFile) {
    std::string const base = "https://up.example.org/app/version.json";
    struct Case {
        char const* reference;
        char const* want;
    };
    Case const cases[] = {
        {"download.html", "https://up.example.org/app/download.html"},
        {"/dl/setup.zip", "https://up.example.org/dl/setup.zip"},
        {"?v=3", "https://up.example.org/app/version.json?v=3"},
        {"", "https://up.example.org/app/version.json"},
        {"   ", "https://up.example.org/app/version.json"},
        {" https://other.example.com/x ", "https://other.example.com/x"},
        {"../up.zip", "https://up.example.org/up.zip"},
        {"//mirror.example.net/a.zip", "https://mirror.example.net/a.zip"},
        {"#notes", "https://up.example.org/app/version.json#notes"},
    };
    // The reference is trimmed and then resolved like a link on the page at the base. An empty
    // reference gives the base itself, and "//host" keeps the base's https scheme.
    for (auto const& [reference, want] : cases) EXPECT_EQ(resolveURL(base, reference), want) << reference;
}

TEST(ResolveURL, UnresolvableGivesTheReferenceBack) {
    // When the base cannot be resolved against, the trimmed reference comes back unchanged rather
    // than as an empty string.
    EXPECT_EQ(resolveURL("not a url", " x.html "), "x.html");
    EXPECT_EQ(resolveURL("/no/scheme/version.json", "x.html"), "x.html");
}

TEST(SiteURL, IsTheDefaultEndpointsRoot) {
    std::string site = siteURL();
    ASSERT_FALSE(site.empty());
    EXPECT_EQ(site.rfind("https://", 0), 0u) << site;
    EXPECT_EQ(site.back(), '/');
    EXPECT_EQ(site.find('/', 8), site.size() - 1) << site;
}

TEST(UpdateState, ReplacedAsAWhole) {
    net::Client net;
    UpdateChecker checker(net);
    checker.set(true, "x", updateInfo{"1.0", "https://a/", "n"});
    // A second set replaces the error and the info too, so nothing from the first call survives
    // into the snapshot.
    checker.set(true, "", std::nullopt);
    UpdateSnapshot s = checker.snapshot();
    EXPECT_TRUE(s.tried);
    EXPECT_EQ(s.err, "");
    EXPECT_FALSE(s.info);
}

TEST(UpdateAddress, AsTypedMadeWhole) {
    struct Case {
        std::optional<std::string> typed;
        std::string address;
    };
    Case const cases[] = {
        {std::nullopt, net::completeURL(defaultUpdateURL(), "/version.json")},
        {"", ""},
        {"   ", ""},
        {"updates.example.com", "https://updates.example.com/version.json"},
        {"  updates.example.com  ", "https://updates.example.com/version.json"},
        {"http://h.example/", "http://h.example/version.json"},
        {"http://h.example:8080", "http://h.example:8080/version.json"},
        {"https://h.example/?channel=beta", "https://h.example/version.json?channel=beta"},
        {"https://h.example/?q=1#frag", "https://h.example/version.json?q=1#frag"},
        {"https://h.example/releases/latest.json", "https://h.example/releases/latest.json"},
        {"ftp://h.example/", "ftp://h.example/version.json"},
        {"custom-scheme://h.example", "custom-scheme://h.example/version.json"},
        {"https://", "https://"},
        {"http://[::1", "http://[::1"},
    };
    // A blank entry switches checking off. A bare host gains https. An empty or "/" path becomes
    // /version.json, keeping the query and fragment. An explicit path is kept, and an unparsable
    // entry is returned as typed.
    for (auto const& [typed, address] : cases) EXPECT_EQ(updateAddress(typed), address) << typed.value_or("<absent>");
    // This check does not depend on what completeURL returns in the first case.
    EXPECT_TRUE(updateAddress(std::nullopt).ends_with("/version.json"));
}

}  // namespace
}  // namespace vd
