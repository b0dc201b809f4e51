#include "app_context/app_context.h"
#include "app_framework/app_framework.h"
#include "lib/shell/env/env.h"
#include "url/url.h"

namespace velquin::app_context {

namespace {

// The shell and plugin commands pages may call, by component, as the one grant expands them.
struct Component {
  std::string_view name;
  std::vector<std::string_view> commands;
};

const std::vector<Component>& granted_commands() {
  static const std::vector<Component> table = {
      {"app", {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
               "remove_listener", "supports_multiple_windows"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
                "is_checked", "set_checked", "set_icon"}},
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"resources", {"close"}},
      {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
                "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                "set_show_menu_on_left_click"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
                  "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
                  "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
                  "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
                  "cursor_position", "theme", "is_always_on_top", "activity_name", "scene_identifier",
                  "internal_toggle_maximize"}},
      {"notification", {"is_permission_granted", "request_permission", "notify", "register_action_types",
                        "register_listener", "cancel", "get_pending", "remove_active", "get_active",
                        "check_permissions", "show", "batch", "list_channels", "delete_channel", "create_channel",
                        "permission_state"}},
      {"process", {"exit", "restart"}},
      {"shell", {"spawn", "kill", "stdin_write"}},
      {"updater", {"check", "download", "install", "download_and_install"}},
  };
  return table;
}

std::map<std::string, std::vector<app_framework::PermissionEntry>> permission_table() {
  const std::vector<std::string> windows = {"about", "design-editor", "main"};
  std::map<std::string, std::vector<app_framework::PermissionEntry>> out;
  for (const auto& c : granted_commands()) {
    for (auto cmd : c.commands) {
      std::string key = fmt::format("plugin:{}|{}", c.name, cmd);
      std::optional<int> scope;
      if (c.name == "shell" && cmd == "spawn") scope = 1;
      out[key] = {
          {true, "", windows, scope},
          {false, "http://127.0.0.1:1420/*", windows, scope},
          {false, "http://localhost:1420/*", windows, scope},
      };
    }
  }
  return out;
}

Json spawn_scope() {
  Json allow = Json::array();
  for (const char* program : {"claude-agent-acp", "codex-acp", "gemini"})
    allow.push_back({{"args", true}, {"cmd", program}, {"name", program}});
  return {{"allow", allow}, {"deny", Json::array()}};
}

// The application's own commands each window's page calls. The main window's page is the whole
// application. The design editor's page shows the editor in a frame and relays its agents (the
// shell's process commands and Codex), and the About page links out: neither reaches terminals,
// files, projects or the agents' permits.
std::map<std::string, app_framework::WindowCommands> window_commands() {
  return {
      {"main", {true, {}}},
      {"design-editor",
       {false, {"deployment_bootstrap", "webview_error_log", "codex_new_design_thread", "codex_send_turn"}}},
      {"about", {false, {"webview_error_log", "site_origin", "desktop_external_open", "window_start_dragging", "window_toggle_maximize"}}},
  };
}

// The events each window's page listens for: the design editor's page hears its Codex threads'
// events and its agents' output, nothing of the main window's chats, terminals or mail.
std::map<std::string, app_framework::WindowEvents> window_events() {
  return {
      {"main", {true, {}}},
      {"design-editor", {false, {"codex-event", "shell://process/*"}}},
      {"about", {false, {}}},
  };
}

app_framework::WindowConfig main_window() {
  app_framework::WindowConfig w;
  w.label = std::string(kMainWindow);
  w.title = std::string(kProductName);
  w.page = "index.html";
  w.width = 620;
  w.height = 520;
  w.min_width = 560;
  w.min_height = 480;
  w.visible = false;
  w.decorations = false;
  w.resizable = true;
  w.centered = true;
  w.file_drop = false;
  return w;
}

// 'self' and the design editor's origin, under both loopback names when it is on this computer.
std::string frame_sources() {
  std::string sources = "'self'";
  auto editor = url::parse(shell::design_editor_url());
  if (!editor || !editor->host || editor->origin() == "null") return sources;
  sources += " " + editor->origin();
  const std::string port = editor->port ? fmt::format(":{}", *editor->port) : "";
  if (*editor->host == "127.0.0.1") sources += fmt::format(" {}://localhost{}", editor->scheme, port);
  if (*editor->host == "localhost") sources += fmt::format(" {}://127.0.0.1{}", editor->scheme, port);
  return sources;
}

// Scripts only from the application's own files (the hashes of the built scripts), no eval.
// The model client calls user-configured providers: https anywhere, plain http only where the
// client itself allows it (loopback and private networks, which a policy cannot name by range).
// Frames show the application's own pages and the design editor's, nothing else: a frame that
// navigates itself (a refresh in a board's page) reaches no other server of this computer.
std::string content_security_policy(const app_framework::AssetSource& assets) {
  std::string scripts = "'self'";
  for (const auto& h : assets.script_hashes()) scripts += " " + h;
  return fmt::format(
      "default-src 'self'; script-src {}; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; "
      "font-src 'self' data:; media-src 'self' blob:; connect-src 'self' http: https: ws://127.0.0.1:* ws://localhost:*; "
      "worker-src 'self' blob:; frame-src {}; object-src 'none'; base-uri 'self'; frame-ancestors 'none'",
      scripts, frame_sources());
}

}  // namespace

Result<app_framework::AppContext> generate_context(std::shared_ptr<const app_framework::AssetSource> assets) {
  if (!assets) return fail("application context: no front-end assets");
  app_framework::AppContext ctx;
  ctx.product_name = std::string(kProductName);
  ctx.version = std::string(kVersion);
  ctx.identifier = std::string(kIdentifier);
  ctx.windows = {main_window()};
  ctx.deep_link_schemes = {"velquin-desktop", "velquin-quorvanta"};
  ctx.updater_endpoint = "https://velquin.app/desktop/updates/latest.json";
  ctx.updater_pubkey = "";  // carried by release builds; an empty key verifies nothing
  ctx.permissions = permission_table();
  ctx.window_commands = window_commands();
  ctx.window_events = window_events();
  ctx.shell_spawn_scope = spawn_scope();
  ctx.content_security_policy = content_security_policy(*assets);
  ctx.assets = std::move(assets);
  return ctx;
}

Result<app_framework::AppContext> build_application_context() { return generate_context(embedded_assets()); }

}  // namespace velquin::app_context
