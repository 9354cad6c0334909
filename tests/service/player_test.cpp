// The signed player answer: read as the service writes it, and held against
// the part it was asked about before a subtitle or chapter of it is used.
#include <gtest/gtest.h>

#include "service/answers.h"
#include "service/service.h"

namespace vd {
namespace {

// A player answer about aid 1906473288, cid 1583029144, shaped as the
// service's: a human subtitle, an AI one named by the part's ids, and view
// points.
constexpr char answer[] = R"({"code":0,"message":"0","ttl":1,"data":{
  "aid":1906473288,"bvid":"BV1MU411S74a","cid":1583029144,"need_login_subtitle":false,
  "subtitle":{"allow_submit":false,"lan":"","lan_doc":"","subtitles":[
    {"id":13643112644608002,"lan":"zh-Hans","lan_doc":"中文（简体）","is_lock":false,
     "subtitle_url":"//aisubtitle.hdslb.com/bfs/subtitle/abc.json?auth_key=1725003260-x","type":0,"ai_type":0,"ai_status":0},
    {"id":13643112644608003,"lan":"ai-zh","lan_doc":"中文（自动生成）",
     "subtitle_url":"//aisubtitle.hdslb.com/bfs/ai_subtitle/prod/19064732881583029144f2c1?auth_key=1-x","type":1,"ai_type":0,"ai_status":2}]},
  "view_points":[{"type":2,"from":0,"to":30,"content":"开场","imgUrl":""},{"type":2,"from":30.5,"to":73,"content":"正题"}]}})";

// playerFromAnswer reads the JSON into a PlayerInfo and returns a result that tests true and
// carries the info, or false with an error() whose text() says why.
TEST(PlayerAnswer, ReadAsTheServiceWritesIt) {
    auto p = playerFromAnswer(answer);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->AID, 1906473288);
    EXPECT_EQ(p->CID, 1583029144);
    EXPECT_EQ(p->BVID, "BV1MU411S74a");
    ASSERT_EQ(p->Subtitles.size(), 2u);
    EXPECT_EQ(p->Subtitles[0].Lan, "zh-Hans");
    // The human subtitle, of type 0, is not AI; the one of type 1 with lan ai-zh is.
    EXPECT_FALSE(p->Subtitles[0].ai());
    EXPECT_TRUE(p->Subtitles[1].ai());
    ASSERT_EQ(p->ViewPoints.size(), 2u);
    EXPECT_DOUBLE_EQ(p->ViewPoints[1].From, 30.5);
    EXPECT_EQ(p->ViewPoints[1].Content, "正题");
    // An empty text means the answer matches the aid and cid asked about.
    EXPECT_EQ(playerMismatch(*p, 1906473288, 1583029144), "");

    struct Refusal {
        char const* body;
        char const* text;  // the start of the error's text
    };
    // A service error code, data of the wrong type and text that is not JSON each fail, the last
    // two with the same wording.
    Refusal const refusals[] = {
        {R"({"code":-400,"message":"请求错误","ttl":1})", "取字幕信息失败: 请求错误 (code=-400)"},
        {R"({"code":0,"data":{"aid":"many"}})", "取字幕信息失败: 回答无法解析"},
        {"<html>", "取字幕信息失败: 回答无法解析"},
    };
    for (auto const& r : refusals) {
        auto got = playerFromAnswer(r.body);
        ASSERT_FALSE(got) << r.body;
        // rfind from position 0 only matches at the very start, so this checks that the error
        // begins with the expected text.
        EXPECT_EQ(got.error().text().rfind(r.text, 0), 0u) << got.error().text();
    }
}

TEST(PlayerAnswer, AnAnswerAboutAnotherPartIsCaught) {
    // Builds an answer for the given aid and cid with a human subtitle and, unless aiAddress is
    // empty, an AI one at that address.
    auto const about = [](std::int64_t aid, std::int64_t cid, std::string aiAddress) {
        PlayerInfo p;
        p.AID = aid;
        p.CID = cid;
        PlayerSubtitle human;
        human.Lan = "zh-Hans";
        human.SubtitleURL = "//aisubtitle.hdslb.com/bfs/subtitle/999.json?auth_key=1";
        p.Subtitles.push_back(human);
        if (!aiAddress.empty()) {
            PlayerSubtitle ai;
            ai.Lan = "ai-zh";
            ai.Type = 1;
            ai.SubtitleURL = std::move(aiAddress);
            p.Subtitles.push_back(ai);
        }
        return p;
    };
    struct Case {
        char const* what;
        PlayerInfo answer;
        bool mismatch;
    };
    // The AI address carries 11522, which is aid 11 followed by cid 522, in its path under
    // ai_subtitle/prod.
    std::string const ours = "//aisubtitle.hdslb.com/bfs/ai_subtitle/prod/11522f?auth_key=1-x";
    Case const cases[] = {
        {"the part asked about", about(11, 522, ours), false},
        {"no AI subtitle to check", about(11, 522, ""), false},
        {"another video", about(12, 522, ours), true},
        {"another part of the video", about(11, 523, ours), true},
        {"an AI file of another video", about(11, 522, "//h/bfs/ai_subtitle/prod/12522f?k=11522"), true},
        {"an AI file of another part", about(11, 522, "//h/bfs/ai_subtitle/prod/11523f"), true},
        {"the ids only in the query", about(11, 522, "//h/bfs/ai_subtitle/prod/x?name=11522"), true},
        {"an AI subtitle known by its language", about(11, 522, "//h/bfs/subtitle/99.json"), true},
    };
    for (auto const& c : cases) {
        // Each case is asked about aid 11, cid 522. The ids must appear in the AI file's path, not
        // only its query, and a wrong aid or cid in the info itself is caught as well.
        std::string const why = playerMismatch(c.answer, 11, 522);
        EXPECT_EQ(!why.empty(), c.mismatch) << c.what << ": " << why;
        if (c.mismatch) {
            EXPECT_NE(why.find("aid=11 cid=522"), std::string::npos) << why;
        }
        // The reason text must never carry the address's auth_key.
        EXPECT_EQ(why.find("auth_key"), std::string::npos) << "no key in the log: " << why;
    }
}

}  // namespace
}  // namespace vd
