// Reading the process environment for the library's own settings (configuration, bootstrap,
// memory sampler, token paths): every reader takes an EnvGetter so tests can hand in a table.
// Any thread may call these; they read the environment and never change it.
// A variable whose value is not valid UTF-8 counts as unset, as if it were absent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nv {

// Looks up one environment variable: its value, or none when unset. Callers take a getter so
// that tests hand in a table instead of mutating the process environment.
using EnvGetter = std::function<std::optional<std::string>(std::string_view name)>;

// The real environment (getenv); a value that is not valid UTF-8 reads as unset.
std::optional<std::string> process_env_text(std::string_view name);

}  // namespace nv
