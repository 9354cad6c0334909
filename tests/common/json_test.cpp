#include <optional>

#include <gtest/gtest.h>

#include "common/json.h"

namespace vd::json {
namespace {

struct Inner {
    std::int64_t Id = 0;
};
Result<void> decodeFields(ObjectReader& r, Inner& i) { return r.field("id", i.Id).result(); }

struct Record {
    std::string Name;
    std::optional<std::string> Url;
    bool Flag = false;
    std::int64_t Big = 0;
    int Small = 0;
    std::vector<Inner> Items;
};
Result<void> decodeFields(ObjectReader& r, Record& rec) {
    return r.field("name", rec.Name)
        .field("url", rec.Url)
        .field("flag", rec.Flag)
        .field("big", rec.Big)
        .field("small", rec.Small)
        .field("items", rec.Items)
        .result();
}

TEST(JsonDecode, FollowsTheSharedDecodingRules) {
    struct Case {
        char const* input;
        bool ok;
        std::string name;
        std::optional<std::string> url;
        bool flag;
        std::int64_t big;
    };
    Case const cases[] = {
        {R"({"name":"a","url":"u","flag":true,"big":9007199254740993})", true, "a", "u", true, 9007199254740993},
        {R"({"NAME":"upper","FLAG":true})", true, "upper", std::nullopt, true, 0},
        {R"({"Name":"folded","name":"exact"})", true, "exact", std::nullopt, false, 0},
        {R"({"nAme":"first","NaMe":"last"})", true, "last", std::nullopt, false, 0},
        {R"({"unknown":[1,2,{"x":null}],"name":"kept"})", true, "kept", std::nullopt, false, 0},
        {R"({"name":null,"url":null})", true, "", std::nullopt, false, 0},
        {"null", true, "", std::nullopt, false, 0},
        {R"({"name":"a"} trailing garbage {)", true, "a", std::nullopt, false, 0},
        {R"({"name":"a"}{"name":"b"})", true, "a", std::nullopt, false, 0},
        {"  \n\t{\"url\":\"\"}", true, "", "", false, 0},
        {"", false, "", std::nullopt, false, 0},
        {"   ", false, "", std::nullopt, false, 0},
        {"{", false, "", std::nullopt, false, 0},
        {R"({"name":5})", false, "", std::nullopt, false, 0},
        {R"({"flag":"yes"})", false, "", std::nullopt, false, 0},
        {R"({"big":1.5})", false, "", std::nullopt, false, 0},
        {R"({"big":9223372036854775808})", false, "", std::nullopt, false, 0},
        {R"({"small":2147483648})", false, "", std::nullopt, false, 0},
        {R"([1,2])", false, "", std::nullopt, false, 0},
        {R"("text")", false, "", std::nullopt, false, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = decode<Record>(c.input);
        ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().text());
        if (!c.ok) continue;
        EXPECT_EQ(got->Name, c.name);
        EXPECT_EQ(got->Url, c.url);
        EXPECT_EQ(got->Flag, c.flag);
        EXPECT_EQ(got->Big, c.big);
    }
}

TEST(JsonDecode, NestedErrorsNameTheirPlace) {
    auto got = decode<Record>(R"({"items":[{"id":1},{"id":"x"}]})");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("items"), std::string::npos) << got.error().text();
    EXPECT_NE(got.error().text().find("id"), std::string::npos) << got.error().text();

    auto fine = decode<Record>(R"({"items":[{"id":1},{"id":-2}],"big":-9223372036854775808})");
    ASSERT_TRUE(fine) << fine.error().text();
    ASSERT_EQ(fine->Items.size(), 2u);
    EXPECT_EQ(fine->Items[1].Id, -2);
    EXPECT_EQ(fine->Big, INT64_MIN);
}

TEST(JsonDecode, InvalidUtf8IsReplacedNotRejected) {
    auto got = decode<Record>("{\"name\":\"a\xff" "b\"}");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Name, "a\xEF\xBF\xBD" "b");
}

TEST(JsonEncode, EscapesMarkupAndKeepsKeyOrder) {
    Value v = Value::object();
    v["z"] = "<a href='x'>&</a>";
    v["a"] = "line\u2028sep\u2029end";
    v["m"] = "\xff broken";
    EXPECT_EQ(encode(v),
              R"({"z":"\u003ca href='x'\u003e\u0026\u003c/a\u003e","a":"line\u2028sep\u2029end","m":")"
              "\xEF\xBF\xBD broken\"}");
    EXPECT_EQ(encode(Value{{"k", true}}, 2), "{\n  \"k\": true\n}");
}

}  // namespace
}  // namespace vd::json
