/*
 * Swaps a set of staged files into place by renaming, keeping each former target as a ".prev"
 * sibling. Items are handled in order: the target moves aside, then the staged file takes its
 * name. The first failed move undoes the whole set and returns that move's error; after success
 * the backups stay on disk.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "lib/runtime_manager/runtime_manager.h"

namespace velquin::runtime_manager {

namespace {

Status move_file(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    return fail(os_error(err));
  }
  return {};
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Walks all items, not just the replaced ones, because the failing item may already have moved its
// target aside without receiving the staged file.
void roll_back(const std::vector<ReplaceItem>& items, const std::vector<fs::path>& replaced) {
  for (const auto& item : items) {
    fs::path backup = backup_path(item.target);
    std::error_code ec;
    if (std::find(replaced.begin(), replaced.end(), item.target) != replaced.end()) fs::remove(item.target, ec);
    if (!present(item.target) && present(backup)) (void)move_file(backup, item.target);
  }
}

}  // namespace

// Swaps the last extension for ".prev": "a.tar.gz" gives "a.tar.prev", while ".conf", whose only
// dot comes first, gives ".conf.prev".
fs::path backup_path(const fs::path& target) {
  fs::path out = target;
  std::string name = target.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return out.replace_filename(name + ".prev");
  return out.replace_filename(name.substr(0, dot) + ".prev");
}

Status replace_files_with_backup(const std::vector<ReplaceItem>& items) {
  std::vector<fs::path> replaced;
  for (const auto& item : items) {
    fs::path backup = backup_path(item.target);
    Status moved;
    if (present(item.target)) {
      std::error_code ec;
      fs::remove(backup, ec);
      moved = move_file(item.target, backup);
    }
    // A target that did not exist leaves `moved` at its successful default, so the staged file
    // goes straight in.
    if (moved) moved = move_file(item.staged, item.target);
    if (!moved) {
      roll_back(items, replaced);
      return moved;
    }
    replaced.push_back(item.target);
  }
  return {};
}

}  // namespace velquin::runtime_manager
