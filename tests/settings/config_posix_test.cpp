// Settings where paths are POSIX paths and files have modes: root cleaning
// in that spelling, the private config file, and the XDG folders.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using test::Sandbox;

class PosixConfigTest : public ::testing::Test {
protected:
    void writeConfig(std::string const& content) { test::writeAll(box_ / "cfg/config.json", content); }
    Sandbox box_;
    Settings settings_{box_ / "cfg"};
};

TEST_F(PosixConfigTest, TheDownloadRootIsGivenCleanedAndKeptAsTyped) {
    std::pair<std::string, std::string> const cases[] = {
        {"/a//b", "/a/b"}, {"/a/b/.", "/a/b"}, {"/a/b/", "/a/b"},    {"/a/./c/../b", "/a/b"},
        {"/", "/"},        {"//", "/"},        {"rel//x/", "rel/x"},
    };
    for (auto const& [typed, clean] : cases) {
        writeConfig(R"({"rootDir":")" + typed + R"("})");
        settings_.loadConfig();
        EXPECT_EQ(settings_.downloadRoot(), clean) << typed;
        EXPECT_EQ(settings_.settings().RootDir, typed) << "the settings file keeps what the user typed";
        settings_.setDownloadRoot(typed);
        EXPECT_EQ(settings_.downloadRoot(), clean) << typed;
    }
}

TEST_F(PosixConfigTest, TheSavedFileIsTheUsersAlone) {
    settings_.loadConfig();
    ASSERT_TRUE(settings_.saveConfig());
    struct stat st {};
    ASSERT_EQ(::stat((box_ / "cfg/config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigDir, OverrideIsUsedExactlyElseTheUserFolder) {
    EXPECT_EQ(Settings("/some/where/").configDir(), "/some/where/");
    ::setenv("XDG_CONFIG_HOME", "/xdg/conf", 1);
    EXPECT_EQ(Settings().configDir(), "/xdg/conf/Vidarium");
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST(DefaultRoot, FollowsTheUsersDownloadsFolder) {
    Sandbox home;
    std::string const oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    EXPECT_EQ(defaultRoot(), home / "Downloads/Vidarium");
    test::writeAll(home.path() / ".config/user-dirs.dirs", "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
    EXPECT_EQ(defaultRoot(), home / "下载/Vidarium");
    ::setenv("HOME", oldHome.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
}
}  // namespace
}  // namespace vd
