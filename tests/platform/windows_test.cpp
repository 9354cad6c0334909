// The Windows forms of the platform operations: DPAPI, the known folders,
// the shell's opening of files and addresses, and the console.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include "platform/platform.h"
#include "settings/settings.h"
#include "support/sandbox.h"
#include "support/wine_browser.h"

namespace vd::platform {
namespace {

std::span<std::uint8_t const> bytes(std::string const& s) {
    return {reinterpret_cast<std::uint8_t const*>(s.data()), s.size()};
}

std::string environment(char const* name) {
    char const* v = std::getenv(name);
    return v ? v : "";
}

std::string const decryptPrefix = "DPAPI 解密失败（可能是换了电脑或换了 Windows 账户）: ";

TEST(WindowsDpapi, RoundTripsForThisUserAndRefusesAlteredBlobs) {
    std::string const secret = "SESSDATA=abc%2C123; bili_jct=def";
    auto blob = dpapiEncrypt(bytes(secret));
    ASSERT_TRUE(blob) << blob.error().text();
    EXPECT_EQ(std::string(blob->begin(), blob->end()).find("SESSDATA"), std::string::npos);
    auto plain = dpapiDecrypt(*blob);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), secret);

    // The end of a blob carries its signature: any change there, or a cut
    // blob, must fail with the text the user sees, never give bytes back.
    std::vector<Bytes> broken = {*blob, *blob, {blob->begin(), blob->end() - 8}, {blob->begin(), blob->begin() + 10}};
    broken[0].back() ^= 0x01;
    broken[1][broken[1].size() - 20] ^= 0x80;
    for (auto const& b : broken) {
        auto r = dpapiDecrypt(b);
        ASSERT_FALSE(r) << "an altered blob of " << b.size() << " bytes was opened";
        EXPECT_EQ(r.error().text().rfind(decryptPrefix, 0), 0u) << r.error().text();
    }
}

TEST(WindowsDpapi, EmptyInputFailsWithoutASystemCall) {
    auto e = dpapiEncrypt({});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "没有要加密的内容");
    auto d = dpapiDecrypt({});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "没有要解密的内容");
}

TEST(WindowsPlaces, ConfigurationAndDownloadsComeFromTheKnownFolders) {
    std::string const appData = environment("APPDATA");
    ASSERT_FALSE(appData.empty());
    EXPECT_EQ(userConfigDir(), appData);
    EXPECT_EQ(Settings().configDir(), appData + "\\Vidarium");

    std::string const downloads = userDownloadsDir();
    ASSERT_FALSE(downloads.empty());
    auto info = statPath(downloads);
    ASSERT_TRUE(info && info->isDir) << downloads;
    EXPECT_EQ(defaultRoot(), downloads + "\\Vidarium");

    std::string const exe = executablePath();
    EXPECT_TRUE(exe.ends_with("\\platform_tests.exe")) << exe;
    EXPECT_FALSE(userCacheDir().empty());
}

TEST(WindowsFiles, ChineseNamesSurviveTheWholeWay) {
    test::Sandbox box;
    std::string const dir = box / "视频 目录";
    ASSERT_TRUE(makeDirs(dir + "/第一集"));
    std::string const file = dir + "/第一集/P1 第一集：拆解与清洁.mp4";
    auto f = File::createNew(file, 0666);
    ASSERT_TRUE(f) << f.error().text();
    std::string const data = "数据";
    ASSERT_TRUE(f->append(std::as_bytes(std::span(data.data(), data.size()))));
    ASSERT_TRUE(f->close());
    EXPECT_FALSE(File::createNew(file, 0666)) << "an existing name is never reused";
    ASSERT_TRUE(renameNoReplace(file, dir + "/第二集.mp4"));
    auto listed = listDir(dir);
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (auto const& e : *listed) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"第一集", "第二集.mp4"}));
    auto back = readFile(dir + "/第二集.mp4");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
    // The system sees the same name as the program wrote.
    EXPECT_NE(GetFileAttributesW((box.path() / L"视频 目录" / L"第二集.mp4").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(WindowsShell, AFileWithoutAssociatedProgramIsAnError) {
    test::Sandbox box;
    std::string const file = box / "clip.vidarium-no-such-kind";
    test::writeAll(file, "x");
    auto r = openFile(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "没有与这种文件关联的程序");

    // Never started by opening it, however the name is dressed: Windows
    // drops trailing dots and spaces, and "::$DATA" names the file itself.
    for (char const* name :
         {"setup.exe", "SETUP.EXE", "setup.exe.", "setup.exe . .", "run.Bat", "clip.mp4.lnk", "setup.exe::$DATA"}) {
        auto program = openFile(box / name);
        ASSERT_FALSE(program) << name;
        EXPECT_EQ(program.error().text(), "这种文件会作为程序运行，不代为打开") << name;
    }
}

TEST(WindowsShell, RevealOfAPathTheShellCannotParseGivesItsCode) {
    auto r = revealInExplorer("Q:\\no such drive\\file.mp4");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("SHParseDisplayName 失败 (0x", 0), 0u) << r.error().text();
    EXPECT_EQ(r.error().text().size(), std::string("SHParseDisplayName 失败 (0x12345678)").size());
    auto nul = revealInExplorer(std::string("C:\\a\0b", 6));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().text(), "路径含有 NUL 字符");
}

// The default browser is the tests' script (support/wine_browser.h).
TEST(WindowsShell, AWebAddressGoesToTheDefaultBrowser) {
    if (!test::underWine()) GTEST_SKIP() << "the browser stand-in is wine's; on Windows the user's browser opens";
    ASSERT_TRUE(test::useBrowserHook());

    std::string const url = "http://127.0.0.1:9/page-" + std::to_string(GetTickCount64());
    openBrowser(url);
    openBrowser("C:\\windows\\system32\\notepad.exe");  // not an address: nothing is opened
    std::string seen;
    for (int i = 0; i < 200 && seen.find(url) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen = test::browserLog();
    }
    EXPECT_NE(seen.find(url + "\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("notepad"), std::string::npos) << seen;
}

TEST(WindowsConsole, StreamsThatLeadSomewhereStay) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    ASSERT_NE(GetFileType(out), static_cast<DWORD>(FILE_TYPE_UNKNOWN)) << "the test runs with its output captured";
    EXPECT_TRUE(enableConsole());
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), out);
    EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), err);
}

// A child of this test program without any standard handle (as a GUI
// program started from the desktop): it makes itself a console and writes
// there. The child's side runs before the tests, from the start-up below.
int consoleChild() {
    if (GetStdHandle(STD_OUTPUT_HANDLE) || GetStdHandle(STD_ERROR_HANDLE)) return 3;
    if (!enableConsole()) return 4;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (GetFileType(out) != FILE_TYPE_CHAR || GetFileType(err) != FILE_TYPE_CHAR) return 5;
    // The C library's descriptors lead there too. (What a console window
    // shows is not checked here: wine's consoles have no window to show.)
    if (reinterpret_cast<HANDLE>(_get_osfhandle(1)) != out) return 6;
    if (reinterpret_cast<HANDLE>(_get_osfhandle(2)) != err) return 7;
    return 0;
}

[[maybe_unused]] bool const childRan = [] {
    if (environment("VD_CONSOLE_CHILD") == "1") ExitProcess(static_cast<UINT>(consoleChild()));
    return false;
}();

TEST(WindowsConsole, WithoutStreamsAConsoleIsMadeAndBecomesBoth) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    SetEnvironmentVariableW(L"VD_CONSOLE_CHILD", L"1");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;  // all three none
    PROCESS_INFORMATION pi{};
    std::wstring cmd = L"\"" + std::wstring(self) + L"\"";
    BOOL started =
        CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableW(L"VD_CONSOLE_CHILD", nullptr);
    ASSERT_TRUE(started);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u) << "3: started with streams, 4: no console, 5: not a console, 6/7: descriptors elsewhere";
}

TEST(WindowsDisplay, ScaleIsThatOfTheScreen) {
    double const scale = dpiScale();
    EXPECT_GE(scale, 1.0);
    EXPECT_LE(scale, 4.0);
}

}  // namespace
}  // namespace vd::platform
