// The agents' text tools on a project folder: which folder is the project and which entry a
// relative path names, a bounded text search, and text-replace editing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"

namespace velquin::project_text {

// The canonical folder of an absolute path that names an existing folder.
Result<fs::path> require_project_folder(std::string_view path);
// The canonical path of an existing entry inside the project; "" names the project itself.
Result<fs::path> resolve_inside_project(const fs::path& project, std::string_view relative);

struct SearchLimits {
  std::chrono::milliseconds deadline{8000};
  std::size_t matches = 200;
  std::size_t files = 20000;
  std::uintmax_t file_bytes = 2097152;
};

// {query, matches: [{path, line, text}], limited}
Result<Json> search_project_files(std::string_view path, std::string_view query,
                                  const std::optional<std::string>& subfolder, const SearchLimits& limits = {});

struct Truncated {
  std::string text;
  bool cut = false;
};
// The first n Unicode scalar values of a text.
Truncated truncate_chars(std::string_view text, std::size_t n);

// {path, full, replaced, change, syntax?}
Result<Json> edit_project_file_text(std::string_view path, std::string_view relative, std::string_view old_text,
                                    std::string_view new_text, bool replace_all);

}  // namespace velquin::project_text
