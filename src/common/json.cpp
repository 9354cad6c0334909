#include "common/json.h"

#include <limits>
#include <unordered_map>

#include "common/strings.h"

namespace vd::json {

namespace {

// Builds values from the parser's events, in place of the library's own
// builder, for three reasons: nesting is bounded (maxDepth); an object's
// members are collected in a plain vector with a hash index once it grows, so
// that reading an object of n members costs O(n) rather than the O(n²) of
// inserting into the ordered map one by one, which also copies every member
// built so far, recursively, each time its storage grows; and a repeated key
// takes the place of its last occurrence, so that member() can honour "the
// last one in the document wins".
class Builder {
public:
    Builder(Value& root, MemberVisitor const* visit) : root_(root), visit_(visit) {}

    bool null() { return put(Value(nullptr)); }
    bool boolean(bool v) { return put(Value(v)); }
    bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
    bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
    bool number_float(Value::number_float_t v, Value::string_t const&) { return put(Value(v)); }
    bool string(Value::string_t& v) { return put(Value(std::move(v))); }
    bool binary(Value::binary_t&) { return false; }  // not part of JSON text
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool key(Value::string_t& k) {
        frames_.back().key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) { return false; }

private:
    struct Member {
        std::string key;
        Value value;
        bool live = true;  // false once the key occurred again later
    };
    struct Frame {
        bool object = false;
        Value array;                  // arrays: the elements so far
        std::vector<Member> members;  // objects: in document order
        size_t replaced = 0;          // members no longer live
        // Key -> index in members, kept once an object outgrows a linear scan.
        std::unordered_map<std::string, size_t> index;
        std::string key;  // objects: the key whose value is being read
    };
    static constexpr size_t scanBelow = 16;

    bool open(bool object) {
        if (frames_.size() >= maxDepth) return false;
        Frame& f = frames_.emplace_back();
        f.object = object;
        if (!object) f.array = Value::array();
        return true;
    }

    bool close() {
        Frame& f = frames_.back();
        Value done;
        if (f.object) {
            done = Value::object();
            auto& out = done.get_ref<Value::object_t&>();
            out.reserve(f.members.size() - f.replaced);
            for (Member& m : f.members)
                if (m.live) out.emplace_back(std::move(m.key), std::move(m.value));
        } else {
            done = std::move(f.array);
        }
        frames_.pop_back();
        return put(std::move(done));
    }

    bool put(Value&& v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Frame& f = frames_.back();
        if (!f.object) {
            f.array.get_ref<Value::array_t&>().push_back(std::move(v));
        } else if (visit_ && frames_.size() == 1) {
            (*visit_)(std::move(f.key), std::move(v));
        } else {
            add(f, std::move(v));
        }
        return true;
    }

    static void add(Frame& f, Value&& v) {
        size_t const at = f.members.size();
        auto replace = [&](size_t old) {
            f.members[old].live = false;
            ++f.replaced;
        };
        if (at < scanBelow) {
            for (size_t i = 0; i < at; ++i)
                if (f.members[i].live && f.members[i].key == f.key) replace(i);
        } else {
            if (f.index.empty())
                for (size_t i = 0; i < at; ++i)
                    if (f.members[i].live) f.index.emplace(f.members[i].key, i);
            auto [it, fresh] = f.index.try_emplace(f.key, at);
            if (!fresh) {
                replace(it->second);
                it->second = at;
            }
        }
        f.members.push_back(Member{std::move(f.key), std::move(v)});
    }

    Value& root_;
    MemberVisitor const* visit_;
    std::vector<Frame> frames_;
};

Result<void> parseInto(std::string_view text, bool whole, Value& out, MemberVisitor const* visit) {
    // Repaired into a copy only when needed: the index file runs to tens of
    // megabytes.
    std::string repaired;
    if (!isValidUtf8(text)) {
        repaired = toValidUtf8(text);
        text = repaired;
    }
    Builder builder(out, visit);
    bool ok = false;
    try {
        // strict = whole: with false the parser stops after the first value.
        ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, whole);
    } catch (std::exception const&) {
        ok = false;
    }
    if (ok) return {};
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("内容为空");
    return fail("JSON 格式错误");
}

}  // namespace

Result<Value> parseFirst(std::string_view text) {
    Value out;
    if (auto r = parseInto(text, false, out, nullptr); !r) return tl::unexpected(r.error());
    return out;
}

Result<Value> parseWhole(std::string_view text) {
    Value out;
    if (auto r = parseInto(text, true, out, nullptr); !r) return tl::unexpected(r.error());
    return out;
}

Result<void> parseMembers(std::string_view text, MemberVisitor const& visit) {
    Value root;
    if (auto r = parseInto(text, true, root, &visit); !r) return r;
    if (!root.is_object() && !root.is_null()) return fail("需要对象，得到 " + std::string(root.type_name()));
    return {};
}

void appendQuoted(std::string& out, std::string_view text) {
    // Most texts need no escape at all; the rest go through the encoder so
    // that both ways give the same bytes.
    bool plain = true;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
            plain = false;
            break;
        }
    }
    if (!plain) {
        out += encode(Value(std::string(text)));
        return;
    }
    out += '"';
    out += text;
    out += '"';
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
    Value const* found = nullptr;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (equalFoldAscii(it.key(), name)) found = &it.value();
    return found;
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
