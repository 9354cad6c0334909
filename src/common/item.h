// Which item of the service a record is about. Shared by every layer that
// keeps or shows one: the parse result and its parts, the download request,
// the task, the kept queue and the library record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace vd {

enum class ItemKind { Video, Bangumi };

// "video" or "bangumi": the kind as the page and the stored files spell it.
[[nodiscard]] std::string_view kindName(ItemKind kind);
[[nodiscard]] std::optional<ItemKind> kindFromName(std::string_view name);
// A kind goes into JSON as its name; reading refuses any other text.
void to_json(json::Value& v, ItemKind kind);
[[nodiscard]] Result<void> read(json::Value const& v, ItemKind& out);

// A video by its BV id or a series episode by its number, with its archive
// and content ids.
struct ItemRef {
    ItemKind Kind = ItemKind::Video;
    std::string BVID;
    std::int64_t EPID = 0;
    std::int64_t AID = 0;
    std::int64_t CID = 0;

    friend bool operator==(ItemRef const&, ItemRef const&) = default;
};

// The identity's keys, in order, for reading and writing alike.
template <typename Ref, typename F>
void eachItemField(Ref& r, F&& f) {
    f("kind", r.Kind);
    f("bvid", r.BVID);
    f("epid", r.EPID);
    f("aid", r.AID);
    f("cid", r.CID);
}

}  // namespace vd
