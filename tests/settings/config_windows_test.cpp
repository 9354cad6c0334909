// Settings where paths are Windows paths: root cleaning in that spelling.
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "support/sandbox.h"

namespace vd {
namespace {

TEST(WindowsConfig, TheDownloadRootIsGivenCleanedAndKeptAsTyped) {
    test::Sandbox box;
    Settings settings(box / "cfg");
    std::pair<std::string, std::string> const cases[] = {
        {"D:\\a\\\\b", "D:\\a\\b"}, {"D:\\a\\b\\.", "D:\\a\\b"},
        {"D:\\a\\b\\", "D:\\a\\b"}, {"D:/a/./c/../b/", "D:\\a\\b"},
        {"D:\\", "D:\\"},           {"D:/", "D:\\"},
        {"rel\\\\x\\", "rel\\x"},   {"\\\\host\\share\\视频\\", "\\\\host\\share\\视频"},
    };
    for (auto const& [typed, clean] : cases) {
        test::writeAll(box / "cfg/config.json", json::encode(json::Value{{"rootDir", typed}}));
        settings.loadConfig();
        EXPECT_EQ(settings.downloadRoot(), clean) << typed;
        EXPECT_EQ(settings.settings().RootDir, typed) << "the settings file keeps what the user typed";
    }
}

TEST(WindowsConfig, AnOverriddenFolderIsUsedExactly) {
    EXPECT_EQ(Settings("D:\\some\\where\\").configDir(), "D:\\some\\where\\");
}

}  // namespace
}  // namespace vd
