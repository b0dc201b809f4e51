/*
 * Finds who listens on a TCP port that loopback connections can reach, using only /proc. The
 * socket tables under /proc/net give the inode and owner of each matching socket, and the
 * descriptor links of the running processes lead from an inode to a process. The inode's decimal
 * text is the key that joins the two. Nothing is cached, so a process or socket may vanish between
 * one step and the next.
 */
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/listeners/listeners.h"

namespace velquin::platform {

namespace {

// A listening address (as /proc/net/tcp{,6} write it) that takes connections to 127.0.0.1 or
// ::1: a loopback address itself or a wildcard.
bool takes_loopback(std::string_view addr) {
  if (addr.size() == 8) return addr == "00000000" || addr.substr(6) == "7F";
  if (addr.size() != 32) return false;
  return addr == "00000000000000000000000000000000" || addr == "00000000000000000000000001000000" ||
         (addr.starts_with("0000000000000000FFFF0000") && addr.substr(30) == "7F");
}

// The listening sockets on the port that take loopback connections: inode → owner's uid.
std::map<std::string, unsigned> loopback_listeners(std::uint16_t port) {
  std::map<std::string, unsigned> inodes;
  // The tables write ports as four upper-case hex digits: 8080 becomes "1F90".
  std::string wanted = fmt::format("{:04X}", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, timeout, inode;
      unsigned uid = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      auto colon = local.find(':');
      // State 0A is LISTEN.
      if (state != "0A" || colon == std::string::npos || local.substr(colon + 1) != wanted) continue;
      if (takes_loopback(std::string_view(local).substr(0, colon)) && inode != "0") inodes.emplace(inode, uid);
    }
  }
  return inodes;
}

std::vector<int> all_pids() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only wholly numeric names are processes; "self" or "net" stops the parse early.
    if (end && *end == '\0' && pid > 0) out.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  return out;
}

// The process's command line, its arguments joined by spaces (its name where the line is
// unreadable or empty), at most 512 bytes.
std::string process_command_line(int pid) {
  std::string text = read_file(fmt::format("/proc/{}/cmdline", pid)).value_or("");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  if (text.empty()) text = trim(read_file(fmt::format("/proc/{}/comm", pid)).value_or(""));
  // The cut counts bytes and may split a UTF-8 character, so the conversion comes after it.
  if (text.size() > 512) text = text.substr(0, 512) + "…";
  return lossy_utf8(text);
}

}  // namespace

std::vector<std::string> socket_inodes_of(int pid) {
  std::vector<std::string> out;
  std::error_code ec;
  // A directory that can't be opened, as when the process has ended, gives an empty list.
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code link_ec;
    std::string target = fs::read_symlink(entry.path(), link_ec).string();
    // "socket:[12345]" has 14 characters, so 14 - 9 = 5 are taken from offset 8: "12345".
    if (!link_ec && target.starts_with("socket:[") && target.ends_with("]")) out.push_back(target.substr(8, target.size() - 9));
  }
  return out;
}

std::vector<std::string> loopback_listener_sockets(std::uint16_t port) {
  std::vector<std::string> out;
  for (const auto& [inode, uid] : loopback_listeners(port)) out.push_back(inode);
  return out;
}

std::optional<LoopbackListener> loopback_listener(std::uint16_t port) {
  auto listeners = loopback_listeners(port);
  if (listeners.empty()) return std::nullopt;
  LoopbackListener out;
  for (const auto& [inode, uid] : listeners) out.sockets.push_back(inode);
  // With several listeners, this is the uid of the first inode in text order, whereas the pid
  // below is the first process found holding any of them.
  out.uid = listeners.begin()->second;
  for (int pid : all_pids()) {
    auto held = socket_inodes_of(pid);
    if (std::none_of(held.begin(), held.end(), [&](const std::string& s) { return listeners.contains(s); })) continue;
    out.pid = pid;
    out.program = process_command_line(pid);
    break;
  }
  return out;
}

}  // namespace velquin::platform
