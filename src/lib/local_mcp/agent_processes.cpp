/*
 * Starts a fixed set of agent programs on request, feeds their input and sends their output back
 * as events. spawn checks the request, records the child in a shared table by pid and hands it to
 * a detached watcher thread. The watcher forwards both output streams, reaps the child, drops its
 * table entry and emits "Terminated" last. stdin_write and kill find a child only through that
 * table, so they work from the moment spawn answers until the watcher removes the entry.
 */
#include <cstdlib>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "app_framework/app_framework.h"
#include "lib/local_mcp/local_mcp.h"

namespace velquin::local_mcp {

namespace {

using Respond = std::function<void(bool, Json)>;

// The agents the design editor's relay may start, each with the one argument list it uses.
struct AllowedAgent {
  std::string_view program;
  std::vector<std::string> args;
};
// Built once and kept for the whole run, so iterators into it stay valid, as spawn needs.
const std::vector<AllowedAgent>& allowed_agents() {
  static const std::vector<AllowedAgent> agents = {
      {"claude-agent-acp", {}}, {"gemini", {"--acp"}}, {"codex-acp", {}}};
  return agents;
}

bool valid_event_name(std::string_view name) {
  constexpr std::string_view kPrefix = "shell://process/";
  if (!name.starts_with(kPrefix)) return false;
  std::string_view id = name.substr(kPrefix.size());
  // The cast matters: isalnum is undefined for a negative char, which bytes from 0x80 up can be.
  auto allowed = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), allowed);
}

// A missing or null value is an empty list, while nullopt means the shape was wrong. Callers must
// keep the two apart.
std::optional<std::vector<std::string>> text_list(const Json* value) {
  if (!value || value->is_null()) return std::vector<std::string>{};
  if (!value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& v : *value) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The program is looked up only in the absolute folders of the PATH the page gives, never in the
// working folder.
std::optional<fs::path> find_program(std::string_view name, const std::string& path) {
  for (const auto& dir : shell::split_search_path(path)) {
    if (!fs::path(dir).is_absolute()) continue;
    fs::path candidate = fs::path(dir) / std::string(name);
    std::error_code ec;
    // Folders can carry the execute bit as well, hence the test for a regular file. The first
    // match in PATH order wins.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Output travels as numbers 0 to 255, not as text, because a read can end in the middle of a UTF-8
// character.
Json bytes_json(std::string_view data) {
  Json out = Json::array();
  for (char c : data) out.push_back(static_cast<unsigned char>(c));
  return out;
}

}  // namespace

// Shared by the plugin and every watcher thread, so the table lives on for watchers that outlast
// the plugin.
struct AgentProcesses {
  // Each entry is a copy that serves for the child's stdin and pid; its two output descriptors are
  // -1.
  Guarded<std::map<int, platform::ChildProcess>> running;
};

namespace {

// Owns `fd`: it blocks until the stream ends or fails, then closes it. A read cut short by a
// signal is simply repeated.
void read_stream(platform::Shell& shell, std::string event, std::string kind, int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    shell.emit(event, {{"event", kind}, {"payload", bytes_json(std::string_view(buf, static_cast<std::size_t>(n)))}});
  }
  ::close(fd);
}

// Reads both streams, then reaps the child and reports its end.
void watch(platform::Shell& shell, std::shared_ptr<AgentProcesses> core, std::string event, platform::ChildProcess child) {
  // Both pipes must be drained at the same time: if one filled up while the other was being read,
  // the child would block. Swapping in -1 leaves each descriptor with one owner.
  std::thread err(read_stream, std::ref(shell), event, "Stderr", std::exchange(child.stderr_fd, -1));
  read_stream(shell, event, "Stdout", std::exchange(child.stdout_fd, -1));
  // Joining before the child is reported keeps every output event ahead of "Terminated".
  err.join();
  int pid = child.pid;
  int code = platform::wait_child(child);
  {
    auto lock = core->running.lock();
    if (!lock.poisoned()) {
      if (auto it = lock->find(pid); it != lock->end()) {
        // Closes the stdin end that the table kept open for stdin_write.
        platform::close_child_pipes(it->second);
        lock->erase(it);
      }
    }
  }
  // A negative code becomes null in the payload; the signal field is null in every case.
  shell.emit(event, {{"event", "Terminated"}, {"payload", {{"code", code < 0 ? Json(nullptr) : Json(code)}, {"signal", nullptr}}}});
}

class ShellPlugin final : public app_framework::Plugin {
 public:
  std::string_view name() const override { return "shell"; }

  // True means the command is known here, even when it failed; the outcome itself goes through
  // `respond`, once per command.
  bool handle(platform::Shell& shell, std::string_view command, const Json& args, const Respond& respond) override {
    if (command == "spawn") spawn(shell, args, respond);
    else if (command == "stdin_write") write(args, respond);
    else if (command == "kill") kill(args, respond);
    else return false;
    return true;
  }

 private:
  void spawn(platform::Shell& shell, const Json& args, const Respond& respond) {
    const Json* program = json_at(args, {"program"});
    const Json* event = json_at(args, {"onEvent"});
    auto list = text_list(json_at(args, {"args"}));
    if (!program || !program->is_string() || !list || !event || !event->is_string() ||
        !valid_event_name(event->get<std::string>())) {
      respond(false, Json("invalid args for command `spawn`: expected program, args and an onEvent \"shell://process/<id>\""));
      return;
    }
    // Name and argument list must both match exactly: "gemini" with ["--acp"] is found, "gemini"
    // without arguments is not.
    auto agent = std::find_if(allowed_agents().begin(), allowed_agents().end(), [&](const AllowedAgent& a) {
      return a.program == program->get<std::string>() && a.args == *list;
    });
    if (agent == allowed_agents().end()) {
      respond(false, Json(fmt::format("program not allowed on the configured shell scope: {}", program->get<std::string>())));
      return;
    }
    // The agent gets the environment the page names, nothing of the application's own.
    std::vector<std::pair<std::string, std::string>> env;
    // Stays empty unless the page's environment names a PATH; find_program then has no absolute
    // folder to search and the spawn is refused.
    std::string path;
    if (const Json* given = json_at(args, {"options", "env"}); given && given->is_object())
      for (const auto& [k, v] : given->items()) {
        if (!v.is_string()) continue;
        env.emplace_back(k, v.get<std::string>());
        if (k == "PATH") path = v.get<std::string>();
      }
    // The agents keep their sign-ins and settings in the user's home folder: it is theirs unless
    // the page named one.
    const char* home = std::getenv("HOME");
    bool home_given = std::any_of(env.begin(), env.end(), [](const auto& kv) { return kv.first == "HOME"; });
    if (!home_given && home && *home == '/') env.emplace_back("HOME", home);
    auto found = find_program(agent->program, path);
    if (!found) {
      respond(false, Json(fmt::format("{}: No such file or directory (os error 2)", agent->program)));
      return;
    }
    platform::SpawnSpec spec;
    spec.env = std::move(env);
    spec.program = found->string();
    spec.args = agent->args;
    // A folder named by the page wins. Otherwise the user's home is used, but only when the page
    // gave no HOME of its own.
    if (const Json* cwd = json_at(args, {"options", "cwd"}); cwd && cwd->is_string()) spec.cwd = cwd->get<std::string>();
    else if (!home_given && home && *home == '/') spec.cwd = home;
    spec.in = platform::Stdio::Pipe;
    spec.out = platform::Stdio::Pipe;
    spec.err = platform::Stdio::Pipe;
    auto child = platform::spawn_process(spec);
    if (!child) {
      respond(false, Json(child.error().message));
      return;
    }
    {
      // The entry is stored before the answer goes out and before the watcher starts, so a write
      // that uses the returned pid finds it and the watcher has something to remove.
      auto lock = core_->running.lock();
      platform::ChildProcess held = *child;
      // The watcher closes these two, so the table's copy must not hold them or close_child_pipes
      // would close them again.
      held.stdout_fd = held.stderr_fd = -1;
      (*lock)[child->pid] = held;
    }
    respond(true, child->pid);
    // The thread is detached and keeps a plain reference to `shell`, which therefore has to
    // outlive every agent.
    std::thread(watch, std::ref(shell), core_, event->get<std::string>(), *child).detach();
  }

  void write(const Json& args, const Respond& respond) {
    const Json* pid = json_at(args, {"pid"});
    const Json* buffer = json_at(args, {"buffer"});
    std::string bytes;
    if (buffer && buffer->is_string()) bytes = buffer->get<std::string>();
    else if (buffer && buffer->is_array())
      for (const Json& b : *buffer) {
        // The range check comes before the cast, which would otherwise wrap 256 to 0.
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
          return respond(false, Json("invalid buffer"));
        bytes.push_back(static_cast<char>(b.get<std::int64_t>()));
      }
    else return respond(false, Json("invalid args for command `stdin_write`: expected pid and buffer"));
    if (!pid || !pid->is_number_integer()) return respond(false, Json("invalid pid"));
    int fd = -1;
    {
      auto lock = core_->running.lock();
      // Duplicated under the lock and written to after it is released: a full pipe then holds up
      // neither other commands nor the watcher, and the copy stays valid if the watcher closes the
      // original.
      if (auto it = lock->find(pid->get<int>()); it != lock->end()) fd = ::dup(it->second.stdin_fd);
    }
    if (fd < 0) return respond(false, Json("process not found"));
    int failed = write_fully(fd, bytes);
    ::close(fd);
    if (failed) return respond(false, Json(os_error(failed)));
    respond(true, nullptr);
  }

  void kill(const Json& args, const Respond& respond) {
    const Json* pid = json_at(args, {"pid"});
    if (!pid || !pid->is_number_integer()) return respond(false, Json("invalid pid"));
    // The lock is held until the signal is sent, so the watcher cannot drop the entry in between.
    // The negative pid addresses a whole process group, which requires the child to lead a group
    // numbered like its pid.
    auto lock = core_->running.lock();
    auto it = lock->find(pid->get<int>());
    if (it == lock->end()) return respond(false, Json("process not found"));
    // The watcher reaps it; until then the process group cannot be reused.
    ::kill(-it->second.pid, SIGKILL);
    respond(true, nullptr);
  }

  std::shared_ptr<AgentProcesses> core_ = std::make_shared<AgentProcesses>();
};

}  // namespace

std::unique_ptr<app_framework::Plugin> make_shell_plugin() { return std::make_unique<ShellPlugin>(); }

}  // namespace velquin::local_mcp
