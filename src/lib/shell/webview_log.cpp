/*
 * Appends front-end errors to a log file and answers which edition runs and which site origin the
 * pages use. register_shell_commands ties these answers to command names; a logged message passes
 * through webview_error_entry, which shortens it and folds it to one line, before it is written.
 * Nothing is kept in memory between calls: the log is opened and the environment read each time.
 */
#include <fstream>

#include "lib/shell/shell.h"
#include "url/url.h"
#include "version/version.h"

namespace velquin::shell {

namespace {
constexpr std::uintmax_t kLogLimit = 1'048'576;
constexpr std::size_t kEntryChars = 8'000;
}  // namespace

// The cut comes before the line feeds are replaced, so an entry with line feeds can end up longer
// than the limit. Going byte by byte is sound, because a line feed byte does not occur inside a
// longer UTF-8 character.
std::string webview_error_entry(std::string_view message) {
  std::string cut = utf8_prefix(message, kEntryChars);
  std::string out;
  out.reserve(cut.size());
  for (char c : cut) {
    if (c == '\n') out += " \u23CE ";
    else out += c;
  }
  return out;
}

Status append_webview_error_log(std::string_view message) {
  fs::path dir = app_logs_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  fs::path file = dir / "webview-errors.log";
  // The size is checked before the write, so the last entry may carry the file past the limit. A
  // file that does not exist yet sets `ec`, which just skips the removal.
  if (auto size = fs::file_size(file, ec); !ec && size > kLogLimit) fs::remove(file, ec);
  std::string line = fmt::format("unix:{} v{} {}\n", unix_seconds(), kAppVersion, webview_error_entry(message));
  std::ofstream out(file, std::ios::app | std::ios::binary);
  if (!out) return fail(errno_text(errno));
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  // Flushed here so that a failed write shows in the check below and not unnoticed in the
  // destructor.
  out.flush();
  if (!out) return fail(errno_text(errno));
  return {};
}

Json deployment_descriptor() { return Json{{"edition", "standard"}}; }

std::string site_origin() {
  constexpr std::string_view built_in = "https://velquin.app";
  auto text = env_var_or_vite("VELQUIN_SITE_ORIGIN");
  if (!text) return std::string(built_in);
  auto parsed = url::parse(trim_unicode(*text));
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::string(built_in);
  return parsed->origin();
}

void register_shell_commands(commands::CommandTable& table) {
  table.on("deployment_bootstrap", [](commands::Call&) -> Result<Json> { return deployment_descriptor(); });
  table.on("site_origin", [](commands::Call&) -> Result<Json> { return Json(site_origin()); });
  table.on("webview_error_log", [](commands::Call& call) -> Result<Json> {
    VQ_TRY_STATUS(append_webview_error_log(call.text("message")));
    return Json(nullptr);
  });
}

}  // namespace velquin::shell
