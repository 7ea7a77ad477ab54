// The browser page of the dashboard, compiled into the executable.
#pragma once

#include <optional>
#include <string_view>

namespace vqx::dashboard {

// The bytes of one page file ("index.html", "app.js", "readers.js",
// "app.css", "favicon.svg"), or nothing for any other name.
std::optional<std::string_view> asset(std::string_view name);

}  // namespace vqx::dashboard
