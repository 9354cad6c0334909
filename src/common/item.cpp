/*
 * Converts an item kind to and from its spelled name, and through JSON by way of that name.
 */
#include "common/item.h"

namespace vd {

std::string_view kindName(ItemKind kind) {
    // Any kind other than Bangumi spells as "video".
    return kind == ItemKind::Bangumi ? "bangumi" : "video";
}

std::optional<ItemKind> kindFromName(std::string_view name) {
    if (name == "video") return ItemKind::Video;
    if (name == "bangumi") return ItemKind::Bangumi;
    return std::nullopt;
}

void to_json(json::Value& v, ItemKind kind) {
    v = kindName(kind);
}

// On a non-string or unknown name this fails and leaves `out` unchanged.
Result<void> read(json::Value const& v, ItemKind& out) {
    std::string name;
    if (auto r = json::read(v, name); !r) return r;
    auto kind = kindFromName(name);
    if (!kind) return fail("未知的类型 \"" + name + "\"");
    out = *kind;
    return {};
}

}  // namespace vd
