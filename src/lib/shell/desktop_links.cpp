// Links and folders the front end hands to the desktop, each command with its own rule.
#include <cstdlib>

#include "lib/shell/shell.h"

#ifndef VELQUIN_SITE_HOST
// A build that overrides this has to pass a quoted string, because it initialises a string_view;
// external_link_allowed builds its accepted prefixes from it.
#define VELQUIN_SITE_HOST "velquin.app"
#endif

namespace velquin::shell {

namespace {

constexpr std::string_view kSiteHost = VELQUIN_SITE_HOST;
constexpr std::string_view kNotificationSettingsLink =
    "x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=com.velquin.desktop";

}  // namespace

// The work is posted to the main thread and holds the shell by reference, so the shell must
// outlive the queued call. The window is looked up when the task runs, since it may have gone by
// then.
void reveal_main_window(platform::Shell& shell) {
  shell.post_main([&shell] {
    if (!shell.has_window("main")) return;
    (void)shell.window_show("main");
    (void)shell.window_focus("main");
  });
}

Result<platform::LaunchEntry> app_launch_entry() {
  auto exe = VQ_TRY(platform::current_executable());
  return platform::LaunchEntry{std::string(kAppIdentifier), std::string(kLaunchEntryName), exe, {}};
}

Status open_note_link(platform::Shell& shell, std::string_view url) {
  std::string trimmed = trim_unicode(url);
  std::string lower = to_lower_ascii(trimmed);
  if (!lower.starts_with("https://") && !lower.starts_with("http://") && !lower.starts_with("mailto:"))
    return fail("Only web and mail links open from notes");
  return shell.open_url(trimmed);
}

bool external_link_allowed(std::string_view url) {
  std::string site = fmt::format("https://{}", kSiteHost);
  return url == kNotificationSettingsLink || url == site || url.starts_with(site + "/") ||
         url.starts_with(fmt::format("https://www.{}/", kSiteHost));
}

Status open_external_link(platform::Shell& shell, std::string_view url) {
  if (!external_link_allowed(url)) return fail("External URL is not allowed");
  return shell.open_url(url);
}

// Without a usable config folder or HOME, app_data_dir would land in .config under the current
// folder, so this case gets its own path. A relative XDG_CONFIG_HOME counts as unknown, as it does
// in xdg_dir.
fs::path desktop_data_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  bool config_known = config && *config && fs::path(config).is_absolute();
  if (!config_known && !(home && *home)) return home_dir() / ".quorvanta" / "app-data";
  return app_data_dir();
}

Result<std::string> open_folder(platform::Shell& shell, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  VQ_TRY_STATUS(shell.open_path(dir));
  return lossy_utf8(dir.string());
}

// Only the last path component survives, so a requested name cannot choose a folder:
// "../a/report.json" becomes "report.json", while "a/" has an empty last component and gets the
// default.
std::string export_file_name(std::string_view requested) {
  std::string name = lossy_utf8(fs::path(std::string(requested)).filename().string());
  if (name.empty() || name == "." || name == "..") return "velquin-data.json";
  return name;
}

Result<Json> save_export_file(platform::Shell& shell, const std::string& caller_window, std::string_view file_name,
                              std::string_view contents) {
  platform::ChooserRequest request{platform::ChooserKind::SaveFile, "Сохранить экспорт данных", home_dir(),
                                   {{"JSON", {"json"}}}, caller_window, export_file_name(file_name)};
  auto chosen = VQ_TRY(shell.choose_path(request));
  // No chosen path is a normal outcome, answered with JSON null rather than an error.
  if (!chosen) return Json(nullptr);
  // The export holds the account's chats and notes: readable by this user only.
  if (auto st = atomic_write_file(*chosen, contents, fs::perms::owner_read | fs::perms::owner_write); !st)
    return fail(fmt::format("Не удалось сохранить файл {}: {}", lossy_utf8(chosen->string()), st.error().message));
  return Json(lossy_utf8(chosen->string()));
}

}  // namespace velquin::shell
