// The scan on a POSIX file system: names that differ only in letter case
// are distinct, symbolic links are never followed, a dangling one is no side
// file, and a folder that cannot be read is skipped.
#include <sys/stat.h>
#include <unistd.h>

#include "scan_fixture.h"

namespace vd {
namespace {

// Byte order puts upper case before lower case and the two-byte "é" after every ASCII name, so "B"
// and "b" form separate groups. Groups[2] is "b", and its items follow the same order.
TEST_F(ScanTest, GroupsAndItemsInByteOrder) {
    for (auto const* rel : {"b/z.mp4", "b/B.mp4", "b/a.mp4", "B/x.mp4", "a/x.mp4", "é/x.mp4", "z/x.mp4"})
        touch(at(rel));
    LibResult r = scanLibrary(root_, index_);
    std::vector<std::string> groups;
    for (auto const& g : r.Groups) groups.push_back(g.Name);
    EXPECT_EQ(groups, (std::vector<std::string>{"B", "a", "b", "z", "é"}));
    EXPECT_EQ(namesOf(r.Groups[2].Items), (std::vector<std::string>{"B.mp4", "a.mp4", "z.mp4"}));
}

// The link's target does not exist. third.mp3 must still be listed, with no subtitle, so the link
// neither counts as its subtitle nor stops the scan.
TEST_F(ScanTest, ADanglingLinkIsNoSideFile) {
    touch(at("third.mp3"));
    ASSERT_EQ(::symlink("nowhere", at("third.srt").c_str()), 0);
    LibResult r = scanLibrary(root_, index_);
    ASSERT_EQ(r.Singles.size(), 1u);
    EXPECT_FALSE(r.Singles[0].HasSubtitle);
}

// A linked folder and a linked file inside the root both go unlisted. A root reached through a
// link, with or without a trailing slash, counts nothing, and Root keeps the spelling it was
// given.
TEST_F(ScanTest, LinksAreNeverFollowed) {
    std::string const outside = box_ / "Outside";
    touch(outside + "/o.mp4");
    touch(at("real.mp4"));
    ASSERT_EQ(::symlink(outside.c_str(), at("linkdir").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/o.mp4").c_str(), at("linked.mp4").c_str()), 0);
    LibResult r = scanLibrary(root_, index_);
    EXPECT_EQ(namesOf(r.Singles), (std::vector<std::string>{"real.mp4"}));
    EXPECT_TRUE(r.Groups.empty());

    std::string const linkedRoot = box_ / "LinkedRoot";
    ASSERT_EQ(::symlink(root_.c_str(), linkedRoot.c_str()), 0);
    for (auto const& root : {linkedRoot, linkedRoot + "/"}) {
        LibResult viaLink = scanLibrary(root, index_);
        EXPECT_EQ(viaLink.Total, 0) << root;
        EXPECT_EQ(viaLink.Root, root);
    }
}

// Root can read a mode-0 folder, hence the skip. The mode is restored right after the scan, before
// any check can end the test, and only ok/a.mp4 counts.
TEST_F(ScanTest, UnreadableFolderGivesWhatCanBeRead) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    touch(at("ok/a.mp4"));
    touch(at("locked/b.mp4"));
    ASSERT_EQ(::chmod(at("locked").c_str(), 0), 0);
    LibResult r = scanLibrary(root_, index_);
    (void)::chmod(at("locked").c_str(), 0755);
    EXPECT_EQ(r.Total, 1);
    ASSERT_EQ(r.Groups.size(), 1u);
    EXPECT_EQ(r.Groups[0].Name, "ok");
}

}  // namespace
}  // namespace vd
