/*
 * Builds the messages for commands that cannot run, either because an argument is invalid or
 * because the build lacks the command.
 */
#include "base/base.h"

#include <fmt/format.h>

namespace velquin {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view failure) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, failure);
}

std::string not_built_text(std::string_view command) {
  return fmt::format("not_built: команда {} ещё не реализована в этой сборке Velquin Desktop", command);
}

}  // namespace velquin
