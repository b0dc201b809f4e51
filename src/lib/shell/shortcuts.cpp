// The two global shortcuts: voice (brings the window up and tells the front end) and quick
// access (toggles the window).
#include "lib/shell/shell.h"

namespace velquin::shell {

namespace {

// Works in one pass from left to right and does not search inserted text again, so a replacement
// may contain the text it replaces. An empty `from` would match at the same place for ever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

void on_voice_shortcut(platform::Shell& shell) {
  reveal_main_window(shell);
  shell.emit("desktop:voice-shortcut", Json(nullptr));
}

// Moves the toggle to the main thread, since show_main_window calls the native window directly.
void on_quick_access_shortcut(platform::Shell& shell) {
  shell.post_main([&shell] { show_main_window(shell); });
}

}  // namespace

// Blank text and "none" in any letter case mean no shortcut. The names are matched
// case-sensitively, and inner spaces go last: "Ctrl + Option + K" becomes "Control+Alt+K".
std::optional<std::string> normalize_accelerator(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string s = trim_unicode(*text);
  if (s.empty() || to_lower_ascii(s) == "none") return std::nullopt;
  replace_all(s, "\u2318", "Command");
  replace_all(s, "\u21E7", "Shift");
  replace_all(s, "\u2325", "Alt");
  replace_all(s, "\u2303", "Control");
  replace_all(s, "CmdOrCtrl", "CommandOrControl");
  replace_all(s, "Cmd", "Command");
  replace_all(s, "Ctrl", "Control");
  replace_all(s, "Option", "Alt");
  replace_all(s, " ", "");
  return s;
}

Status set_shortcuts(platform::Shell& shell, DesktopState& state, const Json& payload) {
  VQ_TRY_STATUS(shell.shortcuts_unregister_all());
  // A missing key and a value that is no string both count as no shortcut.
  auto read = [&](const char* key) -> std::optional<std::string> {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto voice = normalize_accelerator(read("voiceShortcut"));
  auto quick = normalize_accelerator(read("quickAccessShortcut"));
  std::vector<std::string> registered;
  if (voice) {
    VQ_TRY_STATUS(shell.shortcut_register(*voice, [&shell] { on_voice_shortcut(shell); }));
    registered.push_back(*voice);
  }
  // When both settings name the same keys, voice keeps them and quick access is left out. The
  // comparison uses normalised text, so "Ctrl+K" and "Control + K" are equal.
  if (quick && std::find(registered.begin(), registered.end(), *quick) == registered.end()) {
    VQ_TRY_STATUS(shell.shortcut_register(*quick, [&shell] { on_quick_access_shortcut(shell); }));
    registered.push_back(*quick);
  }
  auto lock = state.shortcuts.lock();
  if (lock.poisoned()) return fail(std::string(kPoisonedLock));
  *lock = std::move(registered);
  return {};
}

}  // namespace velquin::shell
