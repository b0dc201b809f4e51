#include <dirent.h>
#include <sys/stat.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <cstdio>
#include <cstring>
#include <set>

#include "agent_command_sandbox/agent_command_sandbox.h"

namespace velquin::agent_command_sandbox {

namespace {

// The numeric entries of a /proc folder; none once the process it belongs to has gone.
std::vector<std::string> numeric_entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

// The children of every thread of the process, as /proc lists them.
std::vector<int> children_of(int pid) {
  std::vector<int> children;
  for (const std::string& task : numeric_entries(fmt::format("/proc/{}/task", pid))) {
    auto listed = read_file(fmt::format("/proc/{}/task/{}/children", pid, task));
    if (!listed) continue;
    const char* at = listed->data();
    const char* end = at + listed->size();
    while (at < end) {
      int child = 0;
      auto [next, ec] = std::from_chars(at, end, child);
      if (ec == std::errc() && child > 0) children.push_back(child);
      at = std::find(next, end, ' ');
      if (at < end) ++at;
    }
  }
  return children;
}

// A "Name:   123 kB" line of a /proc memory file, in bytes; none when the file has no such line.
std::optional<std::uint64_t> kib_field(std::string_view text, std::string_view name) {
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    std::string_view rest = text.substr(at + name.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::uint64_t kib = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    if (ec == std::errc()) return kib * 1024;
  }
  return std::nullopt;
}

// Devices as major and minor numbers.
using Devices = std::set<std::pair<unsigned, unsigned>>;

// The device a mapping's first line names ("start-end perms offset major:minor inode path");
// none for the other lines, whose first word is a field's name.
std::optional<std::pair<unsigned, unsigned>> mapping_device(std::string_view line) {
  std::string_view words[4];
  for (auto& word : words) {
    while (line.starts_with(' ')) line.remove_prefix(1);
    std::size_t end = std::min(line.find(' '), line.size());
    word = line.substr(0, end);
    line.remove_prefix(end);
  }
  auto colon = words[3].find(':');
  if (words[0].find('-') == std::string_view::npos || words[0].ends_with(':') || colon == std::string_view::npos)
    return std::nullopt;
  unsigned major = 0, minor = 0;
  auto [m_end, m_ec] = std::from_chars(words[3].data(), words[3].data() + colon, major, 16);
  auto [n_end, n_ec] = std::from_chars(words[3].data() + colon + 1, words[3].data() + words[3].size(), minor, 16);
  if (m_ec != std::errc() || n_ec != std::errc()) return std::nullopt;
  return std::pair{major, minor};
}

// The shared pages of the process's mappings of files on `devices` (the in-memory folders, whose
// whole use is counted with them), as its share of them: what is mapped and not anonymous.
std::uint64_t mapped_folder_memory(int pid, const Devices& devices) {
  auto smaps = read_file(fmt::format("/proc/{}/smaps", pid));
  if (!smaps) return 0;
  std::uint64_t total = 0, pss = 0, anonymous = 0;
  bool counted = false;
  auto close_mapping = [&] {
    if (counted && pss > anonymous) total += pss - anonymous;
    pss = anonymous = 0;
  };
  std::string_view text(*smaps);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (auto device = mapping_device(line)) {
      close_mapping();
      counted = devices.contains(*device);
    } else if (counted && line.starts_with("Pss:")) {
      pss = kib_field(line, "Pss:").value_or(0);
    } else if (counted && line.starts_with("Anonymous:")) {
      anonymous = kib_field(line, "Anonymous:").value_or(0);
    }
  }
  close_mapping();
  return total;
}

// The anonymous and shared-memory pages the process holds, each shared page as its share of it, so
// that pages its forks share, or a segment several of its processes map, count once in the tree.
// File pages the kernel can drop and read again are not counted, nor the shared pages of files in
// the in-memory folders, whose whole use is counted with the folders.
std::uint64_t process_memory(int pid, const Devices& folder_devices) {
  const std::string rollup_path = fmt::format("/proc/{}/smaps_rollup", pid);
  auto split = [](const Result<std::string>& rollup) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    if (!rollup) return std::nullopt;
    auto anon = kib_field(*rollup, "Pss_Anon:"), shmem = kib_field(*rollup, "Pss_Shmem:");
    if (!anon || !shmem) return std::nullopt;
    return std::pair{*anon, *shmem};
  };
  if (auto first = split(read_file(rollup_path))) {
    if (first->second == 0 || folder_devices.empty()) return first->first;
    // The folders' share is read between two readings of the totals, and the smaller of the two
    // results counts: a share moves while it is read when another process of the tree maps or
    // lets go of the same file (a fork, an exit), and neither direction may count more than is held.
    std::uint64_t in_folders = mapped_folder_memory(pid, folder_devices);
    auto again = split(read_file(rollup_path));
    if (!again) return 0;
    auto held = [in_folders](const std::pair<std::uint64_t, std::uint64_t>& totals) {
      return totals.first + totals.second - std::min(totals.second, in_folders);
    };
    return std::min(held(*first), held(*again));
  }
  // A kernel without the proportional split: what the process holds, shared or not.
  auto status = read_file(fmt::format("/proc/{}/status", pid));
  if (!status) return 0;
  return kib_field(*status, "RssAnon:").value_or(0) + kib_field(*status, "RssShmem:").value_or(0);
}

std::vector<int> tree_of(int root) {
  std::vector<int> todo{root}, tree;
  std::set<int> seen;
  while (!todo.empty()) {
    int pid = todo.back();
    todo.pop_back();
    if (!seen.insert(pid).second) continue;
    tree.push_back(pid);
    for (int child : children_of(pid)) todo.push_back(child);
  }
  return tree;
}

std::optional<std::string> mount_namespace(const std::string& proc) {
  std::error_code ec;
  auto link = fs::read_symlink(proc + "/ns/mnt", ec);
  if (ec) return std::nullopt;
  return link.string();
}

}  // namespace

TreeMemoryWatch::TreeMemoryWatch(const IsolatedCommand& command, int pid)
    : pid_(pid),
      bound_(command.tree_memory_bound),
      interval_(std::max(command.tree_watch_interval, std::chrono::milliseconds(1))),
      due_(std::chrono::steady_clock::now()),
      folders_(command.memory_folders),
      folder_bytes_(command.memory_folder_bytes) {}

// The process namespace's first process takes in the orphans of a double fork, so every process
// of the isolation stays a descendant of the started bwrap and walking the children finds them all.
// The in-memory folders are seen through a process inside the isolation's own mounts.
std::uint64_t TreeMemoryWatch::tree_memory() {
  std::vector<int> tree = tree_of(pid_);
  Devices devices;
  folders_held_ = 0;
  if (!folders_.empty()) {
    if (inside_ != 0 && !fs::exists(fmt::format("/proc/{}", inside_))) inside_ = 0;
    auto ours = mount_namespace("/proc/self");
    for (std::size_t i = 0; inside_ == 0 && i < tree.size(); ++i) {
      auto theirs = mount_namespace(fmt::format("/proc/{}", tree[i]));
      if (ours && theirs && *theirs != *ours) inside_ = tree[i];
    }
    if (inside_ != 0) folders_held_ = folder_memory(devices);
  }
  std::uint64_t total = folders_held_;
  for (int pid : tree) total += process_memory(pid, devices);
  return total;
}

// What the in-memory folders hold, with their devices. A folder counts once it is the isolation's
// own tmpfs: while the isolation is still being set up its root is the machine's, whose /tmp is not.
std::uint64_t TreeMemoryWatch::folder_memory(Devices& devices) const {
  std::uint64_t held = 0;
  for (const fs::path& folder : folders_) {
    std::string seen = fmt::format("/proc/{}/root{}", inside_, folder.string());
    struct stat st {};
    struct statfs fsinfo {};
    if (::stat(seen.c_str(), &st) != 0 || ::statfs(seen.c_str(), &fsinfo) != 0) continue;
    if (fsinfo.f_type != TMPFS_MAGIC || static_cast<std::uint64_t>(fsinfo.f_blocks) * fsinfo.f_frsize != folder_bytes_) continue;
    devices.insert({major(st.st_dev), minor(st.st_dev)});
    held += static_cast<std::uint64_t>(fsinfo.f_blocks - fsinfo.f_bfree) * fsinfo.f_frsize;
  }
  return held;
}

bool TreeMemoryWatch::exceeded() {
  if (bound_ == 0 || exceeded_) return exceeded_;
  auto now = std::chrono::steady_clock::now();
  if (now < due_) return false;
  due_ = now + interval_;
  exceeded_ = tree_memory() > bound_;
  return exceeded_;
}

std::chrono::milliseconds TreeMemoryWatch::until_due() const {
  if (bound_ == 0) return std::chrono::milliseconds::max();
  auto left = std::chrono::ceil<std::chrono::milliseconds>(due_ - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds::zero());
}

std::string TreeMemoryWatch::reason() const {
  constexpr std::size_t gib = std::size_t{1} << 30, mib = std::size_t{1} << 20;
  std::string bound = bound_ % gib == 0 ? fmt::format("{} ГиБ", bound_ / gib) : fmt::format("{} МиБ", (bound_ + mib - 1) / mib);
  std::string who = folders_held_ > 0 ? "процессы команды и её файлы в памяти" : "процессы команды";
  return "остановлена по пределу памяти: " + who + " вместе заняли больше " + bound;
}

}  // namespace velquin::agent_command_sandbox
