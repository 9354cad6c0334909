// The page files carried inside the executable.
#pragma once

#include <span>
#include <string_view>

namespace vd::web {

struct File {
    std::string_view path;  // "/index.html"
    std::string_view data;
};

[[nodiscard]] std::span<File const> files();

}  // namespace vd::web
