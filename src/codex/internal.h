// Internal to the Codex bridge: running the CLI to completion and the app-server's readers.
#pragma once

#include "codex/codex.h"

namespace velquin::codex::detail {

struct CliRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the Codex CLI with `args`, standard input closed, collecting both outputs. A run that
// cannot start fails with the system's text; one still running after `limit` is ended with its
// tree and fails with a text that says so.
Result<CliRun> run_cli(const fs::path& binary, const std::vector<std::string>& args, std::chrono::milliseconds limit);

// Reads the app-server's standard error into the bridge log and the tail.
void stderr_reader(CodexState& state, int stderr_fd, std::uint64_t instance);

// The reader threads of one app-server: started, and kept for joining.
Status start_readers(platform::Shell& shell, CodexState& state, const platform::ChildProcess& child,
                     std::uint64_t instance);
void join_readers(CodexState& state, bool all);

// A project folder given for a thread or a turn: absolute and an existing folder.
Status check_project_folder(const std::string& cwd);

// The id of the thread or turn that the request `method` opened, from the reply's `key`
// ("thread" or "turn"); a reply without one fails.
Result<std::string> answered_id(Result<Json> reply, std::string_view method, const char* key);

// The approval methods of the app-server's older conversations (the others are of threads):
// they name their thread "conversationId" and take decisions of their own.
inline bool is_conversation_approval(std::string_view method) {
  return method == "execCommandApproval" || method == "applyPatchApproval";
}

// A value as the bridge log shows it: a JSON string.
inline std::string log_quoted(std::string_view text) { return dump_json(Json(std::string(text))); }

// Poisoned: the text every operation fails with.
inline std::unexpected<Error> poisoned() { return fail(std::string(kPoisonedLock)); }

}  // namespace velquin::codex::detail
