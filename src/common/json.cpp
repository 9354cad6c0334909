#include "common/json.h"

#include <limits>

#include "common/strings.h"

namespace vd::json {

Result<Value> parseFirst(std::string_view text) {
    std::string clean = toValidUtf8(text);
    Value out;
    nlohmann::detail::json_sax_dom_parser<Value> sax(out, false);
    bool ok = false;
    try {
        // strict=false: stop after the first complete value.
        ok = Value::sax_parse(clean, &sax, nlohmann::detail::input_format_t::json, false);
    } catch (std::exception const&) {
        ok = false;
    }
    if (!ok || sax.is_errored()) {
        if (clean.find_first_not_of(" \t\r\n") == std::string::npos) return fail("内容为空");
        return fail("JSON 格式错误");
    }
    return out;
}

std::string encode(Value const& value, int indent) {
    std::string raw;
    try {
        raw = value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
    } catch (std::exception const&) {
        return "null";
    }
    // The structural characters of JSON never include these, so every
    // occurrence lies inside a string and can be escaped in place.
    std::string out;
    out.reserve(raw.size() + 16);
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        switch (c) {
            case '<':
                out.append("\\u003c");
                break;
            case '>':
                out.append("\\u003e");
                break;
            case '&':
                out.append("\\u0026");
                break;
            case '\xE2':
                if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
                    out.append(raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
                    i += 2;
                    break;
                }
                out.push_back(c);
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

Value const* member(Value const& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    Value const* exact = nullptr;
    Value const* folded = nullptr;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == name)
            exact = &it.value();
        else if (equalFoldAscii(it.key(), name))
            folded = &it.value();
    }
    return exact ? exact : folded;
}

std::string fmt_index(size_t i) {
    return "第 " + std::to_string(i) + " 项";
}

namespace {
tl::unexpected<Error> typeError(char const* want, Value const& v) {
    return fail(std::string("需要") + want + "，得到 " + v.type_name());
}
}  // namespace

Result<void> read(Value const& v, std::string& out) {
    if (!v.is_string()) return typeError("字符串", v);
    out = v.get<std::string>();
    return {};
}

Result<void> read(Value const& v, bool& out) {
    if (!v.is_boolean()) return typeError("布尔值", v);
    out = v.get<bool>();
    return {};
}

Result<void> read(Value const& v, std::int64_t& out) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail("整数超出范围");
        out = static_cast<std::int64_t>(u);
        return {};
    }
    if (v.is_number_integer()) {
        out = v.get<std::int64_t>();
        return {};
    }
    return typeError("整数", v);
}

Result<void> read(Value const& v, int& out) {
    std::int64_t wide = 0;
    if (auto r = read(v, wide); !r) return r;
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) return fail("整数超出范围");
    out = static_cast<int>(wide);
    return {};
}

Result<void> read(Value const& v, double& out) {
    if (!v.is_number()) return typeError("数字", v);
    out = v.get<double>();
    return {};
}

Result<void> read(Value const& v, Value& out) {
    out = v;
    return {};
}

}  // namespace vd::json
