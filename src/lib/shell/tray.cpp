// The tray icon and its menu. The front end sends the whole tray state; the menu is rebuilt from
// it each time, and runtime actions chosen there go back to the front end as `tray-action`.
#include "lib/shell/shell.h"

namespace velquin::shell {

namespace {

using platform::MenuEntry;

MenuEntry item(std::string id, std::string text, bool enabled = true) {
  return MenuEntry{MenuEntry::Kind::Item, std::move(id), std::move(text), enabled, {}};
}

MenuEntry separator() { return MenuEntry{MenuEntry::Kind::Separator, {}, {}, true, {}}; }

std::optional<std::string> text_field(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// An empty string in `labels` is still a string and is used as it stands; the built-in text steps
// in when `labels` is no object or the key is missing or not text.
std::string tray_label(const Json& labels, std::string_view key, std::string_view builtin) {
  if (labels.is_object()) {
    auto it = labels.find(std::string(key));
    if (it != labels.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(builtin);
}

// The ids given here are the contract with on_tray_menu_event: "show" and "quit" are handled by
// the application itself, while ids that start with "tray:" go to the front end.
std::vector<MenuEntry> tray_menu(const Json& state) {
  const Json labels = state.value("labels", Json::object());
  const Json models = state.value("models", Json::array());
  bool running = state.value("running", false);
  auto loaded = text_field(state, "loadedModel");
  auto label = [&](std::string_view key, std::string_view builtin) { return tray_label(labels, key, builtin); };

  // The first two entries are disabled because they only show the state. Their ids have a hyphen
  // after "tray", so the event handler would not take them for actions.
  MenuEntry status = item("tray-status", running ? label("running", "Runtime работает") : label("stopped", "Runtime остановлен"), false);
  MenuEntry loaded_line = item("tray-loaded",
                               loaded ? label("model", "Модель") + ": " + *loaded : label("noModel", "Модель не загружена"), false);
  // One place in the menu serves both actions; its id changes with `running`, so a click asks for
  // the opposite of the state last sent.
  MenuEntry start_stop = running ? item("tray:stop", label("stop", "Остановить runtime"))
                                 : item("tray:start", label("start", "Запустить runtime"));
  // Without models the submenu stays in place but is disabled, so the menu keeps its ten entries.
  MenuEntry load{MenuEntry::Kind::Submenu, {}, label("load", "Загрузить модель"), !models.empty(), {}};
  for (const auto& m : models) {
    std::string id = text_field(m, "id").value_or("");
    std::string name = text_field(m, "name").value_or("");
    // The loaded model may be given by name or by id; either match disables its entry, so that it
    // cannot be loaded again.
    bool is_loaded = loaded && (*loaded == name || *loaded == id);
    load.children.push_back(item("tray:load:" + id, name, !is_loaded));
  }
  return {status,
          loaded_line,
          separator(),
          start_stop,
          load,
          item("tray:unload", label("unload", "Выгрузить модель"), loaded.has_value()),
          separator(),
          item("show", label("show", "Показать Velquin Desktop")),
          separator(),
          item("quit", label("quit", "Выйти"))};
}

// Starts with a two-entry menu because no runtime state is known yet; tray_update later replaces
// it. Both callbacks keep a reference to the shell, which must therefore outlive the tray icon.
Status build_tray(platform::Shell& shell) {
  if (shell.tray_exists(kTrayId)) return {};
  platform::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.tooltip = "Velquin Desktop";
  spec.menu = {item("show", "Показать Velquin Desktop"), item("quit", "Выйти")};
  spec.on_menu = [&shell](const std::string& id) { on_tray_menu_event(shell, id); };
  spec.on_activate = [&shell] { reveal_main_window(shell); };
  return shell.tray_create(std::move(spec));
}

// Without a tray icon there is nothing to update, and that counts as success.
Status tray_update(platform::Shell& shell, const Json& state) {
  if (!shell.tray_exists(kTrayId)) return {};
  return shell.tray_set_menu(kTrayId, tray_menu(state));
}

void on_tray_menu_event(platform::Shell& shell, std::string_view id) {
  if (id == "show") {
    reveal_main_window(shell);
    return;
  }
  if (id == "quit") {
    shell.request_exit(0);
    return;
  }
  if (id.size() <= 4 || !id.starts_with("tray:")) return;
  std::string_view rest = id.substr(5);
  // Splits at the first colon after the prefix, so a model id may contain colons itself:
  // "tray:load:a:b" gives action "load" and model "a:b". "tray:stop" has no second colon and gives
  // "stop" with a null model.
  auto colon = rest.find(':');
  Json model = colon == std::string_view::npos ? Json(nullptr) : Json(std::string(rest.substr(colon + 1)));
  std::string action(rest.substr(0, colon));
  shell.emit("tray-action", Json{{"action", action}, {"model", model}});
}

}  // namespace velquin::shell
