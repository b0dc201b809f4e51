/*
 * Tells whether the Codex CLI is installed and signed in by running `login status`, and shapes the
 * answer as JSON. There are three outcomes: no binary, a binary whose run fails or overruns its
 * limit, and a finished run, where exit code and printed text decide together.
 */
#include "codex/internal.h"

namespace velquin::codex {

// Case matters: "Not logged in" has a small "l" and so does not match.
bool codex_output_says_logged_in(std::string_view text) {
  if (text.find("Logged in") != std::string_view::npos) return true;
  // Signed in with an API key, the CLI says so in these words instead.
  return text.find("API key configured") != std::string_view::npos;
}

CodexCliStatus codex_login_status(const CodexSettings& settings) {
  auto binary = resolve_codex_binary();
  if (!binary) {
    codex_bridge_log("binary NOT FOUND");
    return CodexCliStatus{false, false, std::string(kCodexNotFound), std::nullopt};
  }
  codex_bridge_log("binary: " + binary->string());
  std::string path = lossy_utf8(binary->string());
  auto run = detail::run_cli(*binary, {"login", "status"}, settings.cli_timeout);
  if (!run) {
    codex_bridge_log("login status spawn FAILED: " + run.error().message);
    return CodexCliStatus{true, false, fmt::format("Codex CLI найден ({}), но не запускается: {}", path, run.error().message),
                          path};
  }
  std::string out = lossy_utf8(run->out), err = lossy_utf8(run->err);
  std::string out_trimmed = trim_unicode(out), err_trimmed = trim_unicode(err);
  bool success = run->code == 0;
  codex_bridge_log(fmt::format("login status: success={} stdout={} stderr={}", success, detail::log_quoted(out_trimmed),
                               detail::log_quoted(err_trimmed)));
  // The words may come on either stream, but they count only when the exit code is 0.
  bool logged_in = success && (codex_output_says_logged_in(out) || codex_output_says_logged_in(err));
  // The message is standard output, or standard error when the former is blank.
  return CodexCliStatus{true, logged_in, out_trimmed.empty() ? err_trimmed : out_trimmed, path};
}

// Without a binary the key is still there, with null as its value.
Json codex_status_payload(const CodexCliStatus& status) {
  return Json{{"available", status.available},
              {"loggedIn", status.loggedIn},
              {"message", status.message},
              {"binary", status.binary ? Json(*status.binary) : Json(nullptr)}};
}

}  // namespace velquin::codex
