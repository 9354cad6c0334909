#include <optional>

#include <gtest/gtest.h>

#include "common/json.h"

namespace vd::json {
namespace {

struct Inner {
    std::int64_t Id = 0;
};
Result<void> decodeFields(ObjectReader& r, Inner& i) {
    return r.field("id", i.Id).result();
}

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
        {R"({"name":"exact","NAME":"folded"})", true, "folded", std::nullopt, false, 0},
        {R"({"name":"a","NAME":"b","name":"c"})", true, "c", std::nullopt, false, 0},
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

std::string nested(size_t depth, std::string const& inner = "1") {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += i % 2 ? "[" : "{\"a\":";
    s += inner;
    for (size_t i = depth; i-- > 0;) s += i % 2 ? "]" : "}";
    return s;
}

// Nesting is bounded in every way in: deeper input fails as malformed JSON
// (and must not take the stack with it while the value is built, copied or
// encoded).
TEST(JsonDecode, NestingDeeperThanTheLimitFails) {
    std::string const deepest = nested(maxDepth);
    std::string const over = nested(maxDepth + 1);
    std::string const huge =
        R"({"name":"x","deep":)" + std::string(80000, '[') + std::string(80000, ']') + R"(,"b":1})";
    std::string const hugeObjects = nested(80000);

    auto first = parseFirst(deepest);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(encode(*first), deepest);
    Value copy = *first;
    EXPECT_EQ(copy, *first);

    for (std::string const* text : {&over, &huge, &hugeObjects}) {
        SCOPED_TRACE(text->size());
        for (auto const& r : {parseFirst(*text), parseWhole(*text)}) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "JSON 格式错误");
        }
        auto decoded = decode<Record>(*text);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().text(), "JSON 格式错误");
        EXPECT_FALSE(parseMembers(*text, [](std::string&&, Value&&) {}));
    }
}

TEST(JsonDecode, WholeTextMustBeOneValue) {
    struct Case {
        std::string text;
        bool first, whole;
    };
    Case const cases[] = {
        {R"({"name":"a"})", true, true},
        {" \r\n\t{\"name\":\"a\"} \n\t\r ", true, true},
        {R"({"name":"a"} {"name":"b"})", true, false},
        {R"({"name":"a"}x)", true, false},
        {R"({"name":"a"}})", true, false},
        {"null x", true, false},
    };
    for (auto const& [text, first, whole] : cases) {
        EXPECT_EQ(decode<Record>(text).has_value(), first) << text;
        EXPECT_EQ(decodeWhole<Record>(text).has_value(), whole) << text;
        EXPECT_EQ(parseWhole(text).has_value(), whole) << text;
    }
    auto got = decodeWhole<Record>(R"({"name":"a"} {"name":"b"})");
    EXPECT_EQ(got.error().text(), "JSON 格式错误");
}

// Large objects are read through an index of their keys; a repeated key
// still moves to its last place and the others keep theirs.
TEST(JsonDecode, ManyKeysKeepDocumentOrderWithRepeatsLast) {
    std::string text = "{";
    std::vector<std::string> want;
    for (int i = 0; i < 100; ++i) {
        // Appended piece by piece: GCC 12 at -O3 sees overlapping copies in
        // a string built by prepending (its bug 105329).
        std::string key = "k";
        key += std::to_string(i);
        text += '"';
        text += key;
        text += "\":";
        text += std::to_string(i);
        text += ',';
        if (i != 5 && i != 40) want.push_back(key);
    }
    text += R"("k5":"again","K40":true,"k40":"last"})";
    want.push_back("k5");
    want.push_back("K40");
    want.push_back("k40");
    auto v = parseWhole(text);
    ASSERT_TRUE(v) << v.error().text();
    std::vector<std::string> keys;
    for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, want);
    EXPECT_EQ((*v)["k5"], "again");
    EXPECT_EQ((*v)["k99"], 99);
    EXPECT_EQ(*member(*v, "k40"), "last");
}

TEST(JsonDecode, MembersAreHandedOverUpToTheDamage) {
    struct Case {
        std::string text;
        std::vector<std::string> keys;
        bool ok;
    };
    Case const cases[] = {
        {R"({"a":1,"b":{"x":[1,{"y":2}]},"a":3})", {"a", "b", "a"}, true},
        {"null", {}, true},
        {"{}", {}, true},
        {R"({"a":1,"b":{"x":[1,{"y")", {"a"}, false},
        {R"({"a":1,"b":2 x)", {"a", "b"}, false},
        {R"({"a":1} [])", {"a"}, false},
        {"[1,2]", {}, false},
        {R"("text")", {}, false},
        {"", {}, false},
    };
    for (auto const& [text, keys, ok] : cases) {
        std::vector<std::string> seen;
        auto r = parseMembers(text, [&](std::string&& key, Value&&) { seen.push_back(key); });
        EXPECT_EQ(r.has_value(), ok) << text;
        EXPECT_EQ(seen, keys) << text;
    }
    Value b;
    ASSERT_TRUE(parseMembers(R"({"b":{"x":[1,{"y":2}]}})", [&](std::string&&, Value&& v) { b = std::move(v); }));
    EXPECT_EQ(encode(b), R"({"x":[1,{"y":2}]})");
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
    auto got = decode<Record>(
        "{\"name\":\"a\xff"
        "b\"}");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Name,
              "a\xEF\xBF\xBD"
              "b");
}

TEST(JsonEncode, AppendQuotedMatchesTheEncoder) {
    for (std::string const text : {"", "plain text 123", "<a>&", "\"q\" \\ /", "\x01\x1f\x7f\t\n", "中文",
                                   "a\u2028b\u2029", "\xff broken \xe2\x80", "~}{"}) {
        std::string out = "pre";
        appendQuoted(out, text);
        EXPECT_EQ(out, "pre" + encode(Value(text))) << text;
    }
}

TEST(JsonEncode, EscapesMarkupAndKeepsKeyOrder) {
    Value v = Value::object();
    v["z"] = "<a href='x'>&</a>";
    v["a"] = "line\u2028sep\u2029end";
    v["m"] = "\xff broken";
    EXPECT_EQ(encode(v), R"({"z":"\u003ca href='x'\u003e\u0026\u003c/a\u003e","a":"line\u2028sep\u2029end","m":")"
                         "\xEF\xBF\xBD broken\"}");
    EXPECT_EQ(encode(Value{{"k", true}}, 2), "{\n  \"k\": true\n}");
}

}  // namespace
}  // namespace vd::json
