/*
 * Applies the chosen application icon to the open windows, remembers the choice in a small file,
 * and installs the icon files in the user's icon theme. Each choice is reduced to a known variant
 * name before it is used or saved. Failures reach the caller of the command, while the start-up
 * helpers only log them. With no windows, the icon steps do nothing and count as success.
 */
#include <cstdlib>

#include "lib/shell/shell.h"

namespace velquin::shell {

namespace {

// "default" is the application's own icon, the orb.
Result<platform::RgbaImage> embedded_image(std::string_view variant) {
  return platform::decode_png(icon_png(variant == "quorvanta" ? "quorvanta" : "orb"));
}

// Size 48 gives "hicolor/48x48/apps/<identifier>.png" below the icons folder.
fs::path theme_icon_path(const fs::path& icons_dir, int size, std::string_view identifier) {
  return icons_dir / "hicolor" / fmt::format("{0}x{0}", size) / "apps" / fmt::format("{}.png", identifier);
}

}  // namespace

// Unknown or empty text becomes "default", so a damaged saved choice still yields a usable
// variant.
std::string choose_icon_variant(std::string_view text) {
  std::string t = trim_unicode(text);
  if (t == "quorvanta") return "quorvanta";
  if (t == "orb") return "orb";
  return "default";
}

fs::path dock_icon_path() { return app_data_dir() / "dock-icon"; }

// Stops at the first window that fails; windows before it keep the new icon.
Status apply_app_icon(platform::Shell& shell, std::string_view variant) {
  auto labels = shell.window_labels();
  // Decoding the icon is a good part of start-up; the browser host has no window to carry it.
  if (labels.empty()) return {};
  auto image = VQ_TRY(embedded_image(variant));
  for (const auto& label : labels) {
    auto* w = VQ_TRY(shell.native_window(label));
    VQ_TRY_STATUS(w->set_icon(image));
  }
  return {};
}

// A missing file reads as an empty choice and so applies the default.
void apply_saved_app_icon(platform::Shell& shell) {
  auto saved = read_file(dock_icon_path());
  std::string variant = choose_icon_variant(saved ? *saved : "");
  if (auto st = apply_app_icon(shell, variant); !st) log_warn("the saved icon was not applied: {}", st.error().message);
}

Result<std::string> set_dock_icon(platform::Shell& shell, std::string_view icon) {
  std::string variant = choose_icon_variant(icon);
  // Applied before it is saved, so a variant that could not be shown is not remembered for the
  // next start.
  VQ_TRY_STATUS(apply_app_icon(shell, variant));
  std::error_code ec;
  fs::create_directories(app_data_dir(), ec);  // a failure shows in the write below
  VQ_TRY_STATUS(atomic_write_file(dock_icon_path(), variant));
  return variant;
}

fs::path user_icons_dir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // The XDG base directory rules treat a relative path as invalid, so it is ignored like an unset
  // or empty variable.
  if (data && *data && fs::path(data).is_absolute()) return fs::path(data) / "icons";
  return home_dir() / ".local" / "share" / "icons";
}

Status install_theme_icons(const fs::path& icons_dir, std::string_view identifier) {
  // The identifier becomes a file name, so a slash, which would lead into another folder, and a
  // leading dot, which would hide the file, are refused.
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier.starts_with('.'))
    return fail(fmt::format("the icon name \"{}\" cannot be a file name", identifier));
  for (int size : theme_icon_sizes()) {
    std::string_view png = icon_png(fmt::format("hicolor/{}", size));
    fs::path file = theme_icon_path(icons_dir, size, identifier);
    // Unchanged files stay as they are, so the desktop's icon caches are not refreshed at every start.
    if (auto held = read_file(file); held && *held == png) continue;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(fmt::format("{}: {}", file.parent_path().string(), ec.message()));
    VQ_TRY_STATUS(atomic_write_file(file, png));
  }
  return {};
}

void install_app_icons(platform::Shell& shell) {
  if (shell.window_labels().empty()) return;
  if (auto st = install_theme_icons(user_icons_dir(), shell.context().identifier); !st)
    log_warn("the application icon was not installed in the icon theme: {}", st.error().message);
}

void register_app_icon_command(commands::CommandTable& table) {
  table.on("set_dock_icon", [](commands::Call& call) -> Result<Json> {
    return Json(VQ_TRY(set_dock_icon(call.shell(), call.text("icon"))));
  });
}

}  // namespace velquin::shell
