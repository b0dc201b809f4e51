// The desktop-integration commands of the front end.
#include "lib/shell/shell.h"

namespace velquin::shell {

// Each handler takes its arguments from the call by key and hands them to a shell function; the
// closures capture nothing, and lasting state comes from the call as DesktopState. VQ_TRY and
// VQ_TRY_STATUS return early on failure, so `true` is answered only after the work succeeded.
void register_desktop_commands(commands::CommandTable& table) {
  using commands::Call;
  table.on("desktop_link_open", [](Call& c) -> Result<Json> {
    VQ_TRY_STATUS(open_note_link(c.shell(), c.text("url")));
    return true;
  });
  table.on("desktop_external_open", [](Call& c) -> Result<Json> {
    VQ_TRY_STATUS(open_external_link(c.shell(), c.text("url")));
    return true;
  });
  table.on("desktop_logs_open", [](Call& c) -> Result<Json> { return VQ_TRY(open_folder(c.shell(), app_logs_dir())); });
  table.on("desktop_data_folder_open",
           [](Call& c) -> Result<Json> { return VQ_TRY(open_folder(c.shell(), desktop_data_dir())); });
  // The calling window's label goes along with the file name and contents, so the save is tied to
  // the window that asked for it.
  table.on("desktop_export_save", [](Call& c) -> Result<Json> {
    return save_export_file(c.shell(), c.caller().window_label, c.text("fileName"), c.text("contents"));
  });
  table.on("desktop_settings_get", [](Call& c) -> Result<Json> { return desktop_settings(c.state<DesktopState>()); });
  table.on("desktop_launch_at_login_set",
           [](Call& c) -> Result<Json> { return VQ_TRY(set_launch_at_login(c.flag("enabled"))); });
  table.on("desktop_keep_awake_set",
           [](Call& c) -> Result<Json> { return VQ_TRY(set_keep_awake(c.state<DesktopState>(), c.flag("enabled"))); });
  table.on("desktop_menu_bar_set", [](Call& c) -> Result<Json> {
    return VQ_TRY(set_menu_bar(c.shell(), c.state<DesktopState>(), c.flag("enabled")));
  });
  // Success is answered with null here, unlike the handlers around it that answer true or a value.
  table.on("tray_update", [](Call& c) -> Result<Json> {
    VQ_TRY_STATUS(tray_update(c.shell(), c.json("state")));
    return Json(nullptr);
  });
  table.on("desktop_shortcuts_set", [](Call& c) -> Result<Json> {
    VQ_TRY_STATUS(set_shortcuts(c.shell(), c.state<DesktopState>(), c.json("payload")));
    return true;
  });
}

}  // namespace velquin::shell
