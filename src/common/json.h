// JSON helpers shared by the local API, the settings files and the service
// client. Decoding follows one set of rules everywhere:
//  - only the first JSON value of the input counts; anything after it is ignored;
//  - invalid UTF-8 in the input is replaced by U+FFFD instead of failing;
//  - object keys match field names exactly, or else ignoring ASCII case, and
//    when several keys match, the last one in the document wins;
//  - unknown keys are ignored; a missing key or a JSON null leaves the field
//    as it was;
//  - a value of the wrong type fails the whole decode with a readable error.
// Encoding keeps keys in insertion order and escapes '<', '>', '&', U+2028 and
// U+2029 so that the output can be embedded in a page safely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace vd::json {

using Value = nlohmann::ordered_json;

// Parses the first JSON value of `text`; trailing bytes are ignored.
[[nodiscard]] Result<Value> parseFirst(std::string_view text);

// Compact, or indented by `indent` spaces when indent >= 0, with the escapes
// described above and invalid UTF-8 replaced. Never throws.
[[nodiscard]] std::string encode(Value const& value, int indent = -1);

// The member of `object` that decodes into field `name`, or nullptr.
[[nodiscard]] Value const* member(Value const& object, std::string_view name);

[[nodiscard]] Result<void> read(Value const& v, std::string& out);
[[nodiscard]] Result<void> read(Value const& v, bool& out);
[[nodiscard]] Result<void> read(Value const& v, std::int64_t& out);
[[nodiscard]] Result<void> read(Value const& v, int& out);
[[nodiscard]] Result<void> read(Value const& v, double& out);
[[nodiscard]] Result<void> read(Value const& v, Value& out);

[[nodiscard]] std::string fmt_index(size_t i);

class ObjectReader;

// Records decode themselves through a free function found by ADL:
//   Result<void> decodeFields(ObjectReader& r, MyRecord& out);
template <typename T>
concept Record = requires(ObjectReader& r, T& t) { decodeFields(r, t); };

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

// Parses `text` and decodes it into a fresh `T`.
template <typename T>
[[nodiscard]] Result<T> decode(std::string_view text) {
    auto parsed = parseFirst(text);
    if (!parsed) return tl::unexpected(parsed.error());
    T out{};
    if (auto r = read(*parsed, out); !r) return tl::unexpected(r.error());
    return out;
}

}  // namespace vd::json
