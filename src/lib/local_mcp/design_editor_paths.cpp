/*
 * Locates the editor's source folder and the bun program that runs it, from environment variables
 * first and fixed places after.
 */
#include <cstdlib>

#include "lib/local_mcp/local_mcp.h"

namespace velquin::local_mcp {

namespace {

bool regular_file(const fs::path& p) {
  // With an error code, an unreadable path counts as no file instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

fs::path design_editor_dir() {
  if (auto dir = shell::env_var_or_vite("VELQUIN_DESIGN_EDITOR_DIR")) return fs::path(*dir);
  return shell::home_dir() / "velquin-core" / "design-frontend" / "editor";
}

std::optional<fs::path> find_bun_binary() {
  std::vector<fs::path> candidates;
  // A BUN_BINARY that names no regular file is passed over, and the search goes on.
  if (auto given = shell::env_var_or_vite("BUN_BINARY")) candidates.emplace_back(*given);
  candidates.push_back(shell::home_dir() / ".bun" / "bin" / "bun");
  candidates.emplace_back("/opt/homebrew/bin/bun");
  candidates.emplace_back("/usr/local/bin/bun");
  if (const char* path = std::getenv("PATH"))
    for (const auto& dir : shell::split_search_path(path))
      if (!dir.empty()) candidates.push_back(fs::path(dir) / "bun");  // an empty entry would mean the working folder
  for (const auto& c : candidates)
    if (regular_file(c)) return c;
  return std::nullopt;
}

}  // namespace velquin::local_mcp
