#include <dirent.h>

#include <algorithm>
#include <charconv>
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

// The anonymous and shared-memory pages the process holds: file pages the kernel can drop and
// read again are not counted.
std::uint64_t resident_memory(int pid) {
  auto status = read_file(fmt::format("/proc/{}/status", pid));
  if (!status) return 0;
  std::uint64_t total = 0;
  for (const char* field : {"\nRssAnon:", "\nRssShmem:"}) {
    auto at = status->find(field);
    unsigned long long kib = 0;
    if (at != std::string::npos && std::sscanf(status->c_str() + at + std::strlen(field), "%llu", &kib) == 1)
      total += static_cast<std::uint64_t>(kib) * 1024;
  }
  return total;
}

// The process namespace's first process takes in the orphans of a double fork, so every process
// of the isolation stays a descendant of the started bwrap and walking the children finds them all.
std::uint64_t tree_resident_memory(int root) {
  std::vector<int> todo{root};
  std::set<int> seen;
  std::uint64_t total = 0;
  while (!todo.empty()) {
    int pid = todo.back();
    todo.pop_back();
    if (!seen.insert(pid).second) continue;
    total += resident_memory(pid);
    for (int child : children_of(pid)) todo.push_back(child);
  }
  return total;
}

}  // namespace

TreeMemoryWatch::TreeMemoryWatch(const IsolatedCommand& command, int pid)
    : pid_(pid),
      bound_(command.tree_memory_bound),
      interval_(std::max(command.tree_watch_interval, std::chrono::milliseconds(1))),
      due_(std::chrono::steady_clock::now()) {}

bool TreeMemoryWatch::exceeded() {
  if (bound_ == 0 || exceeded_) return exceeded_;
  auto now = std::chrono::steady_clock::now();
  if (now < due_) return false;
  due_ = now + interval_;
  exceeded_ = tree_resident_memory(pid_) > bound_;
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
  return "остановлена по пределу памяти: процессы команды вместе заняли больше " + bound;
}

}  // namespace velquin::agent_command_sandbox
