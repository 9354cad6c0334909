#include "task/task.h"

#include <type_traits>

namespace vd {

std::string_view stateName(TaskState state) {
    switch (state) {
        case TaskState::Waiting:
            return "waiting";
        case TaskState::Running:
            return "running";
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

Result<void> read(json::Value const& v, TaskState& out) {
    std::string name;
    VD_TRY(json::read(v, name));
    for (TaskState s : {TaskState::Waiting, TaskState::Running, TaskState::Done, TaskState::Error}) {
        if (stateName(s) == name) {
            out = s;
            return {};
        }
    }
    return fail("未知的任务状态 \"" + name + "\"");
}

Result<void> decodeFields(json::ObjectReader& r, Task& t) {
    eachTaskField(t, [&](char const* key, auto& field, FieldSource from) {
        if (from == FieldSource::Request) r.field(key, field);
    });
    return r.field("cover", t.Cover).field("desc", t.Description).field("pubdate", t.PubDate).result();
}

json::Value toJSON(Task const& t) {
    json::Value v = json::Value::object();
    eachTaskField(t, [&](char const* key, auto const& field, FieldSource) { v[key] = json::valueOf(field); });
    return v;
}

Task freshCopy(Task const& t) {
    Task again = t;
    eachTaskField(again, [](char const*, auto& field, FieldSource from) {
        if (from == FieldSource::Live) field = std::decay_t<decltype(field)>{};
    });
    again.Resume = false;
    return again;
}

}  // namespace vd
