// JSON helpers shared by the local API, the settings files and the service
// client. Decoding follows one set of rules everywhere:
//  - parseFirst/decode take the first JSON value of the input and ignore
//    anything after it (request bodies, service answers); parseWhole and
//    decodeWhole, for files, fail unless only white space follows the value;
//  - arrays and objects nest at most maxDepth levels; deeper input fails like
//    malformed JSON, since copying and encoding a value recurse per level;
//  - invalid UTF-8 in the input is replaced by U+FFFD instead of failing;
//  - object keys match field names ignoring ASCII case, and when several
//    keys match (the same key twice included), the last one in the document
//    wins;
//  - unknown keys are ignored; a missing key or a JSON null leaves the field
//    as it was;
//  - a value of the wrong type fails the whole decode with a readable error.
// Encoding keeps keys in insertion order and escapes '<', '>', '&', U+2028 and
// U+2029 so that the output can be embedded in a page safely.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace vd::json {

using Value = nlohmann::ordered_json;

// Deep enough for any answer or file the program reads (they nest a few
// levels), shallow enough that recursion over a value stays far from the end
// of any thread's stack.
inline constexpr size_t maxDepth = 256;

// Parses the first JSON value of `text`; trailing bytes are ignored.
[[nodiscard]] Result<Value> parseFirst(std::string_view text);
// Parses `text` as one JSON value; only white space may follow it.
[[nodiscard]] Result<Value> parseWhole(std::string_view text);

using MemberVisitor = std::function<void(std::string&& key, Value&& value)>;

// Parses `text`, which must be one JSON object (or null, which has no
// members), handing each member to `visit` as soon as its value is complete
// rather than building the whole object. When the text breaks off or goes
// wrong, the members before that point have been visited and the error is
// returned: a damaged file still yields what precedes the damage. A key that
// occurs twice is visited twice.
[[nodiscard]] Result<void> parseMembers(std::string_view text, MemberVisitor const& visit);

// Appends `text` as a JSON string, escaped exactly as encode() escapes it.
void appendQuoted(std::string& out, std::string_view text);

// Compact, or indented by `indent` spaces when indent >= 0, with the escapes
// described above and invalid UTF-8 replaced. Never throws.
[[nodiscard]] std::string encode(Value const& value, int indent = -1);

// The member of `object` that decodes into field `name`, or nullptr. Values
// made by the parsers here hold each key once, at the place of its last
// occurrence, so "last in the document" is the last match.
[[nodiscard]] Value const* member(Value const& object, std::string_view name);

[[nodiscard]] Result<void> read(Value const& v, std::string& out);
[[nodiscard]] Result<void> read(Value const& v, bool& out);
[[nodiscard]] Result<void> read(Value const& v, std::int64_t& out);
[[nodiscard]] Result<void> read(Value const& v, int& out);
[[nodiscard]] Result<void> read(Value const& v, double& out);
[[nodiscard]] Result<void> read(Value const& v, Value& out);

[[nodiscard]] std::string fmt_index(size_t i);

// A field's JSON form, for records written through their key lists: an
// absent optional is null.
template <typename T>
[[nodiscard]] Value valueOf(T const& v) {
    return Value(v);
}
template <typename T>
[[nodiscard]] Value valueOf(std::optional<T> const& v) {
    return v ? Value(*v) : Value(nullptr);
}

class ObjectReader;

// Records decode themselves through a free function found by ADL:
//   Result<void> decodeFields(ObjectReader& r, MyRecord& out);
template <typename T>
concept Record = requires(ObjectReader& r, T& t) {
    decodeFields(r, t);
};

// Every overload is declared before any is defined, so that containers of
// records and records of containers find each other.
template <typename T>
[[nodiscard]] Result<void> read(Value const& v, std::optional<T>& out);
template <typename T>
[[nodiscard]] Result<void> read(Value const& v, std::vector<T>& out);
template <Record T>
[[nodiscard]] Result<void> read(Value const& v, T& out);

template <typename T>
Result<void> read(Value const& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    T tmp{};
    if (out) tmp = *out;
    if (auto r = read(v, tmp); !r) return r;
    out = std::move(tmp);
    return {};
}

template <typename T>
Result<void> read(Value const& v, std::vector<T>& out) {
    if (v.is_null()) {
        out.clear();
        return {};
    }
    if (!v.is_array()) return fail("需要数组，得到 " + std::string(v.type_name()));
    std::vector<T> items(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if (auto r = read(v[i], items[i]); !r) return fail(fmt_index(i), r.error());
    }
    out = std::move(items);
    return {};
}

class ObjectReader {
public:
    explicit ObjectReader(Value const& object) : object_(object) {}

    // Reads field `name` into `out` when present and not null.
    template <typename T>
    ObjectReader& field(std::string_view name, T& out) {
        if (!error_) {
            if (Value const* v = member(object_, name); v && !v->is_null()) {
                if (auto r = read(*v, out); !r) error_ = Error("字段 " + std::string(name), r.error());
            }
        }
        return *this;
    }

    [[nodiscard]] Result<void> result() const {
        if (error_) return tl::unexpected(*error_);
        return {};
    }

private:
    Value const& object_;
    std::optional<Error> error_;
};

template <Record T>
Result<void> read(Value const& v, T& out) {
    if (v.is_null()) return {};
    if (!v.is_object()) return fail("需要对象，得到 " + std::string(v.type_name()));
    ObjectReader reader(v);
    return decodeFields(reader, out);
}

// Parses the first value of `text` and decodes it into `target`, whose
// fields may be preset (a key the text lacks leaves its field as it was).
template <typename T>
[[nodiscard]] Result<void> decode(std::string_view text, T& target) {
    VD_TRY_ASSIGN(parsed, parseFirst(text));
    return read(parsed, target);
}

// The same into a fresh `T`.
template <typename T>
[[nodiscard]] Result<T> decode(std::string_view text) {
    T out{};
    VD_TRY(decode(text, out));
    return out;
}

// A fresh `T` from a text that must be one value and nothing else.
template <typename T>
[[nodiscard]] Result<T> decodeWhole(std::string_view text) {
    VD_TRY_ASSIGN(parsed, parseWhole(text));
    T out{};
    VD_TRY(read(parsed, out));
    return out;
}

}  // namespace vd::json
