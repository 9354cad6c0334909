#include <cmath>

#include <gtest/gtest.h>

#include "common/strings.h"
#include "settings/settings.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using test::Sandbox;

class ConfigTest : public ::testing::Test {
protected:
    void writeConfig(std::string const& content) { test::writeAll(box_ / "cfg/config.json", content); }
    Sandbox box_;
    Settings settings_{box_ / "cfg"};
};

TEST_F(ConfigTest, LoadingFallsBackToDefaultsAsAWhole) {
    std::string const def = defaultRoot();
    using Typed = std::optional<std::string>;
    Typed const none;
    struct Case {
        std::optional<std::string> file;
        std::string root;
        Typed update;  // the version file's address as typed
        bool remember;
    };
    Case const cases[] = {
        {std::nullopt, def, none, false},
        {"{}", def, none, false},
        {"null", def, none, false},
        {"", def, none, false},
        {"not json", def, none, false},
        {R"({"rootDir":"/r","rememberCookie":"yes"})", def, none, false},
        {R"({"rootDir":"/r","updateUrl":null,"rememberCookie":true})", "/r", none, true},
        {"\xEF\xBB\xBF{\"rootDir\":\"/bom\"}", "/bom", none, false},
        {R"({"ROOTDIR":"/case","UpdateUrl":"  ","extra":[1]})", "/case", "  ", false},
        {R"({"rootDir":"","updateUrl":""})", def, "", false},
        {R"({"rootDir":"/r"} {"rootDir":"/ignored"})", def, none, false},
        {R"({"rootDir":"/r"} x)", def, none, false},
        {"{\"rootDir\":\"/r\"} \r\n\t", "/r", none, false},
        {R"({"rootDir":"/exact","ROOTDIR":"/last"})", "/last", none, false},
        {R"({"rootDir":"/r","deep":)" + std::string(80000, '[') + std::string(80000, ']') + "}", def, none, false},
        {R"({"updateUrl":"example.org"})", def, "example.org", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file.value_or("<no file>"));
        test::fs::remove(box_ / "cfg/config.json");
        if (c.file) writeConfig(*c.file);
        settings_.loadConfig();
        EXPECT_EQ(settings_.settings().RootDir, c.root);
        EXPECT_EQ(settings_.downloadRoot(), test::native(c.root));
        EXPECT_EQ(settings_.settings().UpdateURL, c.update);
        EXPECT_EQ(settings_.settings().RememberCookie, c.remember);
        EXPECT_EQ(settings_.configPath(), box_ / "cfg/config.json");
    }
    // Loading never writes the file.
    test::fs::remove(box_ / "cfg/config.json");
    settings_.loadConfig();
    EXPECT_FALSE(test::fs::exists(box_ / "cfg/config.json"));
}

TEST_F(ConfigTest, SaveWritesAllKeysInOrderAndReplacesAtomically) {
    settings_.loadConfig();
    Config c = settings_.settings();
    c.RootDir = "/data/<videos>";
    settings_.setSettings(c);
    ASSERT_TRUE(settings_.saveConfig());
    std::string const path = box_ / "cfg/config.json";
    EXPECT_EQ(
        test::readAll(path),
        "{\n  \"rootDir\": \"/data/\\u003cvideos\\u003e\",\n  \"updateUrl\": null,\n  \"rememberCookie\": false,\n  "
        "\"notifyDone\": true,\n  \"codecOrder\": [],\n  \"audioPreference\": \"aac\",\n  \"maxSpeed\": 0,\n  \"refreshKey\": \"\",\n  \"nameTemplate\": \"\",\n  \"listFolders\": true,\n  \"subtitleLangs\": [\n    \"zh-Hans\",\n    \"zh-CN\",\n    \"zh-Hant\",\n    \"ai-zh\",\n    \"en\"\n  ],\n  \"subtitleAI\": true,\n  \"danmakuFormats\": [\n    \"xml\"\n  ],\n  \"danmakuScrollTime\": 8.0,\n  \"danmakuFixedTime\": 4.0,\n  \"danmakuOpacity\": 0.8,\n  \"danmakuOverflow\": \"drop\",\n  \"embedTags\": true,\n  \"writeNfo\": false,\n  \"proxy\": \"\"\n}");
    // No temporary file is left beside it.
    size_t entries = 0;
    for ([[maybe_unused]] auto const& e : test::fs::directory_iterator(box_ / "cfg")) ++entries;
    EXPECT_EQ(entries, 1u);

    c.UpdateURL = "";
    c.RememberCookie = true;
    c.CodecOrder = {"hevc", "avc"};
    c.AudioPreference = "best";
    settings_.setSettings(c);
    ASSERT_TRUE(settings_.saveConfig());
    settings_.loadConfig();
    EXPECT_EQ(settings_.settings().RootDir, "/data/<videos>");
    EXPECT_EQ(settings_.settings().UpdateURL, std::optional<std::string>(""));
    EXPECT_TRUE(settings_.settings().RememberCookie);
    EXPECT_EQ(settings_.settings().CodecOrder, (std::vector<std::string>{"hevc", "avc"}));
    EXPECT_EQ(settings_.settings().AudioPreference, "best");
}

TEST_F(ConfigTest, AProxyIsTakenFromTheFileOnlyAsTheSettingsWouldWriteIt) {
    struct Case {
        std::string proxy;  // as the file holds it
        std::string taken;  // Proxy::stored() after the load
    };
    Case const cases[] = {
        {R"("")", ""},
        {R"("none")", "none"},
        {R"("HTTP://Proxy.Example:8080/")", "http://proxy.example:8080"},
        {R"("socks5h://alice@127.0.0.1:1080")", "socks5h://alice@127.0.0.1:1080"},
        // A password in the file is not taken: it belongs in proxy.bin.
        {R"("http://alice:in-clear@127.0.0.1:3128")", "http://alice@127.0.0.1:3128"},
        // What the settings would refuse falls back to the system's proxy.
        {R"("socks5://127.0.0.1:1080")", ""},
        {R"("http://h:1\r\nX: y")", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.proxy);
        writeConfig(R"({"maxSpeed": 5, "proxy": )" + c.proxy + "}");
        settings_.loadConfig();
        EXPECT_EQ(settings_.settings().Proxy, c.taken);
        EXPECT_EQ(settings_.proxy().stored(), c.taken);
        EXPECT_EQ(settings_.proxy().password, "");
        EXPECT_EQ(settings_.settings().MaxSpeed, 5) << "the rest of the file stands";
    }
}

TEST_F(ConfigTest, TheTestAuthorityIsReadFromTheFileAndKeptButNeverWrittenEmpty) {
    writeConfig(R"({"testCaFile": "/tmp/ca.pem"})");
    settings_.loadConfig();
    EXPECT_EQ(settings_.settings().TestCaFile, "/tmp/ca.pem");
    ASSERT_TRUE(settings_.applySettings({.MaxSpeed = 1}));
    EXPECT_NE(test::readAll(box_ / "cfg/config.json").find(R"("testCaFile": "/tmp/ca.pem")"), std::string::npos);
    writeConfig("{}");
    settings_.loadConfig();
    ASSERT_TRUE(settings_.saveConfig());
    EXPECT_EQ(test::readAll(box_ / "cfg/config.json").find("testCaFile"), std::string::npos);
}

TEST_F(ConfigTest, TheDoneNotificationIsOnUnlessTheFileTurnsItOff) {
    std::pair<std::string, bool> const cases[] = {{"{}", true},
                                                  {R"({"notifyDone":false})", false},
                                                  {R"({"notifyDone":null})", true},
                                                  {R"({"NOTIFYDONE":true})", true}};
    for (auto const& [file, on] : cases) {
        writeConfig(file);
        settings_.loadConfig();
        EXPECT_EQ(settings_.settings().NotifyDone, on) << file;
    }
    ASSERT_TRUE(settings_.applySettings(SettingsChange{.NotifyDone = false}));
    settings_.loadConfig();
    EXPECT_FALSE(settings_.settings().NotifyDone) << "a change is stored";
}

TEST_F(ConfigTest, SideFileSettingsOutOfBoundsAreRefusedAndAHandEditedFileIsBroughtBack) {
    settings_.loadConfig();
    using Langs = std::vector<std::string>;
    struct Case {
        SettingsChange change;
        char const* error;
    };
    Case const refused[] = {
        {{.SubtitleLangs = Langs{}}, "至少要有一种字幕语言"},
        {{.SubtitleLangs = Langs(17, "en")}, "字幕语言最多 16 种"},
        {{.SubtitleLangs = Langs{"zh-Hans", "../x"}}, "字幕语言无效: ../x（只能用字母、数字和连字符，最多 11 个字符）"},
        {{.SubtitleLangs = Langs{"zh-Hans-TW-extra"}}, "字幕语言无效: zh-Hans-TW-extra（只能用字母、数字和连字符，最多 11 个字符）"},
        {{.SubtitleLangs = Langs{"en", "EN"}}, "字幕语言重复: EN"},
        {{.DanmakuFormats = Langs{}}, "至少选一种弹幕格式"},
        {{.DanmakuFormats = Langs{"xml", "srt"}}, "不认识的弹幕格式: srt（可选 xml、ass）"},
        {{.DanmakuFormats = Langs{"ass", "ass"}}, "弹幕格式重复: ass"},
        {{.DanmakuScrollTime = 1.9}, "滚动弹幕的时间要在 2 到 30 秒之间"},
        {{.DanmakuScrollTime = std::nan("")}, "滚动弹幕的时间要在 2 到 30 秒之间"},
        {{.DanmakuFixedTime = 21}, "顶部和底部弹幕的时间要在 1 到 20 秒之间"},
        {{.DanmakuOpacity = 0}, "弹幕的不透明度要在 0.1 到 1 之间"},
        {{.DanmakuOverflow = "stack"}, "不认识的弹幕溢出方式: stack（可选 drop、wait）"},
        // One bad value refuses the whole change.
        {{.DanmakuFormats = Langs{"ass"}, .DanmakuOpacity = 2}, "弹幕的不透明度要在 0.1 到 1 之间"},
    };
    for (auto const& c : refused) {
        auto r = settings_.applySettings(c.change);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().text(), c.error);
    }
    Config const untouched = settings_.settings();
    EXPECT_EQ(untouched.DanmakuFormats, Langs{"xml"});
    EXPECT_EQ(untouched.DanmakuOpacity, 0.8);

    ASSERT_TRUE(settings_.applySettings({.SubtitleLangs = Langs{"en", "ai-zh"},
                                         .DanmakuFormats = Langs{"ass", "xml"},
                                         .DanmakuScrollTime = 30,
                                         .DanmakuOpacity = 0.1,
                                         .DanmakuOverflow = "wait"}));
    settings_.loadConfig();
    Config const kept = settings_.settings();
    EXPECT_EQ(kept.SubtitleLangs, (Langs{"en", "ai-zh"}));
    EXPECT_EQ(kept.DanmakuFormats, (Langs{"ass", "xml"}));
    EXPECT_EQ(kept.DanmakuScrollTime, 30);
    EXPECT_EQ(kept.DanmakuOverflow, "wait");

    // A hand-edited file: each value out of bounds falls back to its
    // default, the others stay.
    writeConfig(R"({"subtitleLangs":["../../etc"],"danmakuFormats":["ass"],"danmakuScrollTime":0,)"
                R"("danmakuFixedTime":6,"danmakuOpacity":-1,"danmakuOverflow":"","embedTags":false})");
    settings_.loadConfig();
    Config const back = settings_.settings();
    Config const d;
    EXPECT_EQ(back.SubtitleLangs, d.SubtitleLangs);
    EXPECT_EQ(back.DanmakuFormats, Langs{"ass"});
    EXPECT_EQ(back.DanmakuScrollTime, d.DanmakuScrollTime);
    EXPECT_EQ(back.DanmakuFixedTime, 6);
    EXPECT_EQ(back.DanmakuOpacity, d.DanmakuOpacity);
    EXPECT_EQ(back.DanmakuOverflow, d.DanmakuOverflow);
    EXPECT_FALSE(back.EmbedTags);
}

TEST_F(ConfigTest, ARootThatIsNoWholePathIsRefusedAndNothingIsMade) {
    settings_.loadConfig();
    std::string const before = settings_.downloadRoot();
    std::string const prefix = "保存目录必须是完整路径（相对路径和「~」会落到程序启动时所在的文件夹里）: ";
    // The process's own folder is where a relative root would land.
    std::error_code ec;
    auto const cwd = test::fs::current_path();
    test::fs::current_path(box_.path());
    for (std::string typed : {"Downloads/Vidarium", "./v", "../v", "~/Videos", "v", " rel/x "}) {
        SettingsChange change;
        change.RootDir = typed;
        auto r = settings_.applySettings(change);
        ASSERT_FALSE(r) << typed;
        EXPECT_EQ(r.error().text(), prefix + trimSpace(typed));
    }
    test::fs::current_path(cwd, ec);
    EXPECT_EQ(settings_.downloadRoot(), before);
    std::vector<std::string> left;
    for (auto const& e : test::fs::directory_iterator(box_.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "nothing made under the working folder, no settings written";

    SettingsChange change;
    change.RootDir = box_ / "abs/root";
    auto whole = settings_.applySettings(change);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(settings_.downloadRoot(), box_ / "abs/root");
}

TEST_F(ConfigTest, SaveReportsAFolderThatCannotBeMade) {
    test::writeAll(box_ / "blocker", "");
    Settings blocked(box_ / "blocker/cfg");
    blocked.loadConfig();
    auto r = blocked.saveConfig();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("blocker"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace vd
