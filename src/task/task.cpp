/*
 * Converts task states, naming records and tasks to and from JSON. It also derives what a task
 * gives the naming template, a fresh copy for running again, and the hint shown for a failure.
 * Reading and writing walk the same field lists (eachTaskField, eachNamingField), so keys match in
 * both directions.
 */
#include "task/task.h"

#include <type_traits>

namespace vd {

// Error has no return of its own and falls through to "error", as any value outside the named ones
// would.
std::string_view stateName(TaskState state) {
    switch (state) {
        case TaskState::Waiting:
            return "waiting";
        case TaskState::Running:
            return "running";
        case TaskState::Paused:
            return "paused";
        case TaskState::Done:
            return "done";
        case TaskState::Error:
            break;
    }
    return "error";
}

void to_json(json::Value& v, TaskState state) {
    v = stateName(state);
}

// Matches the name against stateName of each of the five states, so exactly the spellings written
// are read back. Any other name fails with a message quoting it.
Result<void> read(json::Value const& v, TaskState& out) {
    std::string name;
    VD_TRY(json::read(v, name));
    for (TaskState s :
         {TaskState::Waiting, TaskState::Running, TaskState::Paused, TaskState::Done, TaskState::Error}) {
        if (stateName(s) == name) {
            out = s;
            return {};
        }
    }
    return fail("未知的任务状态 \"" + name + "\"");
}

namespace {

// One list of naming keys, used for both reading and writing.
template <typename N, typename F>
void eachNamingField(N& n, F&& f) {
    f("template", n.Template);
    f("title", n.Title);
    f("part", n.Part);
    f("ordinal", n.Ordinal);
    f("count", n.Count);
    f("date", n.Date);
    f("list", n.List);
}

}  // namespace

Result<void> decodeFields(json::ObjectReader& r, TaskNaming& n) {
    eachNamingField(n, [&](char const* key, auto& field) { r.field(key, field); });
    return r.result();
}

void to_json(json::Value& v, TaskNaming const& n) {
    v = json::Value::object();
    eachNamingField(n, [&](char const* key, auto const& field) { v[key] = field; });
}

// Only Request keys are read from a request; an id, fileName or state sent by the page is ignored.
// The three side keys are then read on their own.
Result<void> decodeFields(json::ObjectReader& r, Task& t) {
    eachTaskField(t, [&](char const* key, auto& field, FieldSource from) {
        if (from == FieldSource::Request) r.field(key, field);
    });
    return r.field("cover", t.Cover).field("desc", t.Description).field("pubdate", t.PubDate).result();
}

// Writes every eachTaskField key, Live ones included, but never cover, desc or pubdate.
json::Value toJSON(Task const& t) {
    json::Value v = json::Value::object();
    eachTaskField(t, [&](char const* key, auto const& field, FieldSource) { v[key] = json::valueOf(field); });
    return v;
}

NameFields nameFieldsOf(Task const& t, std::string const& tier) {
    NameFields f;
    if (t.Naming) {
        f.Title = t.Naming->Title;
        f.Part = t.Naming->Part;
        f.Ordinal = t.Naming->Ordinal;
        f.Count = t.Naming->Count;
        f.Date = t.Naming->Date;
        f.List = t.Naming->List;
    }
    // A naming record with an empty title falls back to the task's own title.
    if (f.Title.empty()) f.Title = t.Title;
    f.Owner = t.Owner;
    // Without a BVID, the episode id is used: EPID 836402 gives "ep836402". With neither, the
    // field is empty.
    f.BVID = !t.BVID.empty() ? t.BVID : t.EPID != 0 ? "ep" + std::to_string(t.EPID) : std::string();
    f.Tier = tier;
    return f;
}

// Resets each Live field to its value-initialized default: State becomes Waiting, counts become 0
// and Extras an empty optional.
Task freshCopy(Task const& t) {
    Task again = t;
    eachTaskField(again, [](char const*, auto& field, FieldSource from) {
        if (from == FieldSource::Live) field = std::decay_t<decltype(field)>{};
    });
    // Cleared so that the copy starts its streams over instead of continuing earlier files.
    again.Resume = false;
    return again;
}

}  // namespace vd

namespace vd {

// The error's own sentence wins. Next, an unreachable error gets a fixed network message. A final
// error shows its message alone, with no suggestion to retry. Any other error gets its message
// plus a suggestion to retry.
std::string hintFor(Error const& e) {
    if (std::string s = e.sentence(); !s.empty()) return s;
    if (e.has(unreachableTag)) return "连不上服务器（网络断开或服务没有应答），请检查网络连接后点「重试」";
    if (e.has(finalTag)) return e.message();
    return e.message() + "，可以点「重试」再试一次（原因见「详情」）";
}

}  // namespace vd
