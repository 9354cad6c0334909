/*
 * Tests for LibraryIndex and the library file codec. Each fixture test loads an index over a fresh
 * "{}" file in its own sandbox, records entries, then checks lookups, the bytes written, recovery
 * from damaged files, concurrent use and the saved/held queries. onDisk decodes the file itself
 * instead of asking the index, so every check made with it proves what a record call wrote through
 * at once. Damaged inputs are expected to be copied aside under a time-stamped name, while the
 * records that can still be read survive and are written back. Saved queries match by content id,
 * by path, or by source and part count, and count only records whose file exists.
 */
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/paths.h"
#include "library/library.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using test::readAll;
using test::writeAll;

// Every record built here differs only by CID and title, so a test can tell entries apart by CID
// alone; the fixed fields are the values FileFormat spells out byte for byte.
LibMeta meta(std::int64_t cid, std::string title = "t") {
    LibMeta m;
    m.Kind = ItemKind::Video;
    m.BVID = "BV1QdNneVETC";
    m.AID = 113957286594731;
    m.CID = cid;
    m.Title = std::move(title);
    m.Owner = "o";
    m.QN = 80;
    m.Duration = 60;
    m.SavedAt = 1739361600;
    return m;
}

// Reduces entries to key -> CID so that comparisons ignore every other field.
std::map<std::string, std::int64_t> cidsOf(std::map<std::string, LibMeta> const& entries) {
    std::map<std::string, std::int64_t> out;
    for (auto const& [key, m] : entries) out[key] = m.CID;
    return out;
}

// Each test has an index of its own over a file in its own folder.
class LibraryTest : public ::testing::Test {
protected:
    // Starting from a sound, empty object means the first load neither keeps a copy aside nor
    // holds stray entries.
    void SetUp() override {
        writeAll(file(), "{}");
        index_.load(file());
    }
    std::string file() const { return box_ / "Cfg/library.json"; }
    // The copies of damaged files beside the index: name -> content.
    std::map<std::string, std::string> keptAside() const {
        std::map<std::string, std::string> out;
        // Every file in Cfg other than the index counts as kept aside, so a test that loads
        // several damaged files must remove the copies between cases.
        for (auto const& e : test::fs::directory_iterator(box_ / "Cfg"))
            if (e.path().filename() != "library.json") out[e.path().filename().string()] = readAll(e.path());
        return out;
    }
    // Reads the file fresh and fails the test, showing the damage text, if it no longer decodes
    // cleanly.
    std::map<std::string, std::int64_t> onDisk() const {
        LibraryFile f = decodeLibrary(readAll(file()));
        EXPECT_FALSE(f.Damage) << f.Damage->text();
        return cidsOf(f.Entries);
    }

    // Declared first, so it is built before index_ and destroyed after it.
    test::Sandbox box_;
    LibraryIndex index_;  // after box_: its loader ends before the folder goes
};

// Keys are stored lower-cased, as FileFormat shows "/A/x.mp4" written as "/a/x.mp4"; the lookup
// below also folds Ü/ü, Ï/ï and Ä/ä, not only ASCII.
TEST_F(LibraryTest, RecordsAndFindsPathsInAnyLetterCase) {
    std::string const a = box_ / "Root Dir/Ünïcode/Äb.mp4";
    index_.record(a, meta(1));
    index_.record(a, meta(2));  // replaces
    auto found = index_.lookup(box_ / "ROOT DIR/ünÏCODE/äB.MP4");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->CID, 2);
    EXPECT_FALSE(index_.lookup(box_ / "Root Dir/other.mp4"));
}

TEST_F(LibraryTest, FileFormat) {
    index_.record("/Z/<b>&.mp4", meta(7, "a<b>&c"));
    index_.record("/A/x.mp4", meta(8));
    std::string const want = R"({
 "/a/x.mp4": {
  "kind": "video",
  "bvid": "BV1QdNneVETC",
  "epid": 0,
  "aid": 113957286594731,
  "cid": 8,
  "title": "t",
  "owner": "o",
  "qn": 80,
  "audioId": 0,
  "duration": 60,
  "savedAt": 1739361600
 },
 "/z/\u003cb\u003e\u0026.mp4": {
  "kind": "video",
  "bvid": "BV1QdNneVETC",
  "epid": 0,
  "aid": 113957286594731,
  "cid": 7,
  "title": "a\u003cb\u003e\u0026c",
  "owner": "o",
  "qn": 80,
  "audioId": 0,
  "duration": 60,
  "savedAt": 1739361600
 }
})";
    EXPECT_EQ(readAll(file()), want);
    // An empty index is written as "{}" with no line breaks.
    EXPECT_EQ(encodeLibrary({}), "{}");
}

// The index is written record by record; the bytes must still be those the
// JSON encoder gives for the whole index, whatever the texts hold.
TEST(EncodeLibrary, SameBytesAsTheEncoderAndReadsBack) {
    // The texts cover JSON escapes, control bytes, non-ASCII text, U+2028/U+2029, ill-formed UTF-8
    // and the empty string.
    std::string const texts[] = {"plain",
                                 "<b>&amp;\"q\" \\ /",
                                 "tab\there\nline\x01\x1f\x7f",
                                 "中文 标题",
                                 "a\u2028b\u2029c",
                                 "\xff\xfe broken \xe2\x80",
                                 "",
                                 "ü/Ä.mp4"};
    std::map<std::string, LibMeta> index;
    for (size_t i = 0; i < std::size(texts); ++i) {
        LibMeta m = meta(static_cast<std::int64_t>(i), texts[i]);
        // Owner takes the next text, so each field pairs with a different text than the title.
        m.Owner = texts[(i + 1) % std::size(texts)];
        m.Kind = i % 2 ? ItemKind::Bangumi : ItemKind::Video;
        // Negative and past 32 bits: i = 7 gives -7000000000000.
        m.EPID = -static_cast<std::int64_t>(i) * 1000000000000;
        // The index is appended so that the empty text and the others still give distinct keys.
        index["/k/" + texts[i] + std::to_string(i)] = m;
    }
    // The reference is built with the generic encoder; the field order here must match the order
    // encodeLibrary writes.
    json::Value whole = json::Value::object();
    for (auto const& [key, m] : index)
        whole[key] = {{"kind", m.Kind},       {"bvid", m.BVID},         {"epid", m.EPID},      {"aid", m.AID},
                      {"cid", m.CID},         {"title", m.Title},       {"owner", m.Owner},    {"qn", m.QN},
                      {"audioId", m.AudioID}, {"duration", m.Duration}, {"savedAt", m.SavedAt}};
    std::string const bytes = encodeLibrary(index);
    EXPECT_EQ(bytes, json::encode(whole, 1));

    // Read back as written: ill-formed UTF-8 was replaced by the encoder.
    auto asWritten = [](std::string const& text) { return json::parseWhole(json::encode(text))->get<std::string>(); };
    std::map<std::string, LibMeta> want;
    // Pairs are copied, so the expected map is changed without touching index.
    for (auto [key, m] : index) {
        m.Title = asWritten(m.Title);
        m.Owner = asWritten(m.Owner);
        want[asWritten(key)] = m;
    }
    LibraryFile back = decodeLibrary(bytes);
    EXPECT_FALSE(back.Damage);
    EXPECT_EQ(back.Entries, want);
}

TEST_F(LibraryTest, DamagedFileIsKeptAsideAndWhatCanBeReadStays) {
    // Three well-formed records give the positions that the cuts and replacements below work from.
    std::string const three = encodeLibrary({{"/r/a.mp4", meta(1)}, {"/r/b.mp4", meta(2)}, {"/r/c.mp4", meta(3)}});
    auto replaced = [&](std::string const& from, std::string const& to) {
        std::string s = three;
        size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    // Keeps the text up to 60 bytes past where the key starts, so it ends in the middle of that
    // record.
    auto cutInside = [&](std::string const& key) { return three.substr(0, three.find(key) + 60); };
    // 80000 nested arrays. When nested on its own line, the records after it are still read; on
    // the same line, nothing after it is.
    std::string const deep = std::string(80000, '[') + std::string(80000, ']');
    using Cids = std::map<std::string, std::int64_t>;
    Cids const all = {{"/r/a.mp4", 1}, {"/r/b.mp4", 2}, {"/r/c.mp4", 3}};
    struct Case {
        std::string what;
        std::string content;
        Cids kept;
        bool damaged;
    };
    Case const cases[] = {
        {"whole", three, all, false},
        {"byte-order mark, unknown and missing keys, other key case",
         "\xEF\xBB\xBF{\"/r/a.mp4\": {\"CID\": 5, \"extra\": [1], \"title\": \"x\"}}",
         {{"/r/a.mp4", 5}},
         false},
        {"null", "null", {}, false},
        {"cut inside the last record", cutInside("/r/c.mp4"), {{"/r/a.mp4", 1}, {"/r/b.mp4", 2}}, true},
        {"cut inside the second record", cutInside("/r/b.mp4"), {{"/r/a.mp4", 1}}, true},
        {"garbled record", replaced("\"cid\": 2", "\"cid\" 2"), {{"/r/a.mp4", 1}, {"/r/c.mp4", 3}}, true},
        {"record of the wrong type",
         replaced("\"cid\": 2", "\"cid\": \"2\""),
         {{"/r/a.mp4", 1}, {"/r/c.mp4", 3}},
         true},
        {"record nested too deep",
         "{\n \"/r/a.mp4\": {\"cid\": 1},\n \"/r/b.mp4\": " + deep + ",\n \"/r/c.mp4\": {\"cid\": 3}\n}",
         {{"/r/a.mp4", 1}, {"/r/c.mp4", 3}},
         true},
        {"deep and on one line", R"({"/r/a.mp4": {"cid": 1}, "/r/b.mp4": )" + deep + "}", {{"/r/a.mp4", 1}}, true},
        {"text after the index", three + "\n{}", all, true},
        {"array", "[]", {}, true},
        {"empty", "", {}, true},
        {"not JSON", "{\"/r/a.mp4\": {", {}, true},
    };
    std::regex const stamped(R"(library\.json\.damaged-\d{8}-\d{6})");
    for (auto const& [what, content, kept, damaged] : cases) {
        SCOPED_TRACE(what);
        writeAll(file(), content);
        // The same index is loaded again for each case, and all three keys are checked each time,
        // so a load must replace earlier entries rather than add to them.
        index_.load(file());
        for (auto const& [key, cid] : all) {
            auto found = index_.lookup(key);
            auto want = kept.find(key);
            ASSERT_EQ(found.has_value(), want != kept.end()) << key;
            if (found) {
                EXPECT_EQ(found->CID, want->second) << key;
            }
        }
        auto aside = keptAside();
        if (damaged) {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_TRUE(std::regex_match(aside.begin()->first, stamped)) << aside.begin()->first;
            EXPECT_EQ(aside.begin()->second, content);
            // After damage, the file is rewritten at once holding only what was kept.
            EXPECT_EQ(onDisk(), kept) << "what was read is written back at once";
        } else {
            EXPECT_TRUE(aside.empty());
            // Even with a byte-order mark or unknown keys, a file that reads whole keeps its exact
            // bytes.
            EXPECT_EQ(readAll(file()), content) << "a sound file is left as it is";
        }
        // The next record adds to what was kept.
        index_.record("/r/new.mp4", meta(9));
        Cids after = kept;
        after["/r/new.mp4"] = 9;
        EXPECT_EQ(onDisk(), after);
        // Removing this case's copy keeps keptAside limited to the next case's own copy.
        for (auto const& [name, bytes] : aside) test::fs::remove(box_ / ("Cfg/" + name));
    }
}

// The multiset compares contents only, because the copy names carry a time stamp that tests cannot
// predict.
TEST_F(LibraryTest, EachDamagedFileGetsItsOwnCopy) {
    // Usually within one second, so that the second copy needs another name.
    for (std::string content : {"{", "[", "nul"}) {
        writeAll(file(), content);
        index_.load(file());
    }
    std::multiset<std::string> contents;
    for (auto const& [name, bytes] : keptAside()) contents.insert(bytes);
    EXPECT_EQ(contents, (std::multiset<std::string>{"{", "[", "nul"}));
}

TEST_F(LibraryTest, CallsDuringABackgroundLoadWaitForIt) {
    std::map<std::string, LibMeta> big;
    // 20000 records make the load take long enough for the calls below to arrive while it runs.
    for (int i = 0; i < 20000; ++i) big["/r/" + std::to_string(i) + ".mp4"] = meta(i);
    writeAll(file(), encodeLibrary(big));
    index_.loadInBackground(file());
    // Straight after the start: a record must neither be lost to the load
    // nor write a file without the loaded records; a lookup must see them.
    index_.record("/r/new.mp4", meta(7));
    auto last = index_.lookup("/r/19999.mp4");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->CID, 19999);
    EXPECT_TRUE(index_.lookup("/r/new.mp4"));
    // 20000 loaded records plus the one just recorded.
    EXPECT_EQ(onDisk().size(), 20001u);
}

TEST_F(LibraryTest, RecordsFromManyThreadsAllReachTheFile) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            // Keys t*100+i with i < 25 never collide across threads, so all 8 x 25 = 200 must
            // reach the file.
            for (int i = 0; i < 25; ++i) index_.record("/r/" + std::to_string(t * 100 + i) + ".mp4", meta(i));
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(onDisk().size(), 200u);
}

TEST_F(LibraryTest, SavedByContentIdOrByPath) {
    std::string const dir = box_ / "Root Dir/Coll";
    writeAll(dir + "/Held.mp4", "x");
    // Recorded with capitals.
    index_.record(dir + "/Held.mp4", meta(11));  // stored lower-cased; found on disk all the same
    index_.record(dir + "/Deleted.mp4", meta(13));
    writeAll(dir + "/P4 by name.mp4", "x");

    struct Case {
        std::string what;
        SavedQuery query;
        bool saved;
    };
    // Each query is {content id, candidate paths}; a record without its file counts for nothing,
    // and any one existing path is enough.
    Case const cases[] = {
        {"held by its content id", {11, {}}, true},
        {"no record, no file", {12, {dir + "/nothing.mp4"}}, false},
        {"a record whose file is gone", {13, {}}, false},
        {"by the second of its names", {14, {dir + "/P14 by name.mp4", dir + "/P4 by name.mp4"}}, true},
        {"no content id, by name", {0, {dir + "/Held.mp4"}}, true},
        {"no content id, no name", {0, {}}, false},
    };
    std::vector<SavedQuery> queries;
    for (auto const& c : cases) queries.push_back(c.query);
    // One call answers every query; each result sits at the position of its query.
    auto saved = index_.saved(queries);
    ASSERT_EQ(saved.size(), std::size(cases));
    for (size_t i = 0; i < saved.size(); ++i) EXPECT_EQ(saved[i], cases[i].saved) << cases[i].what;
    // An empty query list gives an empty result.
    EXPECT_TRUE(index_.saved({}).empty());
}

TEST_F(LibraryTest, SavedBySourceCountsPartsThatExistAtTheTierAsked) {
    std::string const dir = box_ / "Root";
    // BV1QdNneVETC: parts 11 and 12 at 80 and part 13 at 64 are on the disk,
    // part 14 only in the index. Episode 77: one file at 80.
    for (auto [cid, qn] : {std::pair{11, 80}, {12, 80}, {13, 64}}) {
        std::string const path = dir + "/P" + std::to_string(cid) + ".mp4";
        writeAll(path, "x");
        LibMeta m = meta(cid);
        m.QN = qn;
        index_.record(path, m);
    }
    // Part 14 is recorded but never written, so it exists only in the index.
    index_.record(dir + "/P14.mp4", meta(14));
    LibMeta ep = meta(21);
    ep.Kind = ItemKind::Bangumi;
    ep.BVID.clear();
    ep.EPID = 77;
    writeAll(dir + "/S/E.mp4", "x");
    index_.record(dir + "/S/E.mp4", ep);

    // Parts 0 means the count is unknown, so one existing part is enough; QN 0 accepts any tier.
    auto bySource = [](std::string bvid, std::int64_t epid, int parts, int qn) {
        SavedQuery q;
        q.BVID = std::move(bvid);
        q.EPID = epid;
        q.Parts = parts;
        q.QN = qn;
        return q;
    };
    struct Case {
        std::string what;
        SavedQuery query;
        bool saved;
    };
    Case const cases[] = {
        {"parts not known: one is enough", bySource("BV1QdNneVETC", 0, 0, 0), true},
        {"three parts at any tier", bySource("BV1QdNneVETC", 0, 3, 0), true},
        {"four parts: the fourth file is gone", bySource("BV1QdNneVETC", 0, 4, 0), false},
        {"two parts at 80", bySource("BV1QdNneVETC", 0, 2, 80), true},
        {"three parts at 80: one is at 64", bySource("BV1QdNneVETC", 0, 3, 80), false},
        {"one part at 64", bySource("BV1QdNneVETC", 0, 1, 64), true},
        {"a tier none is at", bySource("BV1QdNneVETC", 0, 1, 120), false},
        {"another video", bySource("BV1MU411S74a", 0, 1, 0), false},
        {"the episode", bySource("", 77, 1, 80), true},
        {"another episode", bySource("", 78, 1, 0), false},
    };
    std::vector<SavedQuery> queries;
    for (auto const& c : cases) queries.push_back(c.query);
    auto saved = index_.saved(queries);
    ASSERT_EQ(saved.size(), std::size(cases));
    for (size_t i = 0; i < saved.size(); ++i) EXPECT_EQ(saved[i], cases[i].saved) << cases[i].what;
}

TEST_F(LibraryTest, SavedTiersAreTheHighestOfTheFilesThatExist) {
    std::string const dir = box_ / "Root";
    // Content 11 at 64 and at 80; content 12 at 64, and at 120 in the index
    // only; content 13 only as a file at its path.
    for (auto [name, cid, qn] : {std::tuple{"A", 11, 64}, {"A [1080P]", 11, 80}, {"B", 12, 64}}) {
        writeAll(dir + "/" + name + ".mp4", "x");
        LibMeta m = meta(cid);
        m.QN = qn;
        index_.record(dir + "/" + name + ".mp4", m);
    }
    LibMeta gone = meta(12);
    gone.QN = 120;
    index_.record(dir + "/B [4K].mp4", gone);
    writeAll(dir + "/C.mp4", "x");

    std::vector<int> tiers;
    // tiers is filled per query with the highest QN among existing files: content 11 gives 80,
    // content 12 gives 64 since its 120 file is absent, and content 13, found only by path, gives
    // 0.
    auto saved = index_.saved({{11, {}}, {12, {}}, {13, {dir + "/C.mp4"}}, {14, {}}}, &tiers);
    EXPECT_EQ(saved, (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(tiers, (std::vector<int>{80, 64, 0, 0}));
}

TEST_F(LibraryTest, HeldFindsTheContentUnderAnyNameAtItsTierOnly) {
    std::string const dir = box_ / "Root";
    writeAll(dir + "/Old Name.mp4", "x");
    index_.record(dir + "/Old Name.mp4", meta(11));
    index_.record(dir + "/Deleted.mp4", meta(12));

    // Built from a record, so it carries the same source and CID as the file recorded at 80.
    ItemRef item = meta(11);
    auto found = index_.held(item, 80);
    ASSERT_TRUE(found);
    // The index key is lower-cased, yet held returns the spelling found on the disk; both sides go
    // through pathOf.
    EXPECT_EQ(pathOf(*found), pathOf(dir + "/Old Name.mp4")) << "the name as it is on the disk";
    EXPECT_FALSE(index_.held(item, 64)) << "another tier is another file";
    ItemRef other = item;
    other.BVID = "BV1MU411S74a";
    EXPECT_FALSE(index_.held(other, 80)) << "the same content id from another source";
    EXPECT_FALSE(index_.held(meta(12), 80)) << "a record whose file is gone";
    ItemRef none = item;
    none.CID = 0;
    // A content id of 0 is never held.
    EXPECT_FALSE(index_.held(none, 80));
}

}  // namespace
}  // namespace vd
