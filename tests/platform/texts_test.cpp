// The words the Linux build uses for the system's services name this
// system's services, never those of another.
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace vd::platform {
namespace {

TEST(PlatformTexts, NameNothingThatOnlyWindowsHas) {
    std::string_view const foreign[] = {"DPAPI", "Windows",    "WebView2", "%APPDATA%",
                                        ".exe",  "任务管理器", "控制台",   "\\"};
    int count = 0;
    eachPlatformText(platformTexts(), [&](char const* key, std::string_view text) {
        ++count;
        EXPECT_FALSE(text.empty()) << key;
        for (auto word : foreign) EXPECT_EQ(text.find(word), std::string_view::npos) << key << ": " << text;
    });
    EXPECT_EQ(count, 10);
    EXPECT_EQ(platformTexts().pathSeparator, "/");
    EXPECT_EQ(platformTexts().configDirDefault, "$XDG_CONFIG_HOME/Vidarium");
}

}  // namespace
}  // namespace vd::platform
