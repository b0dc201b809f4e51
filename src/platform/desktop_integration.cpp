// What every host shares of the desktop integration: the answers of a host without a desktop,
// and the accelerator syntax of the global shortcuts.
#include <array>

#include "platform/platform.h"

namespace velquin::platform {

namespace {

// The code kNoDesktop lets a caller tell this failure from others; `what` opens the message as its
// subject.
Error no_desktop(std::string_view what) {
  return Error(std::string(kNoDesktop),
               fmt::format("{} needs the desktop window; this host runs without one", what));
}

}  // namespace

Status Shell::tray_create(TraySpec) { return fail(no_desktop("the tray icon")); }
Status Shell::tray_set_menu(std::string_view, std::vector<MenuEntry>) { return fail(no_desktop("the tray icon")); }
Status Shell::shortcut_register(std::string_view, std::function<void()>) {
  return fail(no_desktop("a global shortcut"));
}
Result<std::optional<fs::path>> Shell::choose_path(const ChooserRequest&) {
  return fail(no_desktop("the file and folder dialog"));
}

// A failed dialog is passed on as an error, while one that ended without a choice gives an empty
// string, so callers must check for both.
Result<std::string> choose_path_text(Shell& shell, const ChooserRequest& request) {
  auto chosen = VQ_TRY(shell.choose_path(request));
  return chosen ? lossy_utf8(chosen->native()) : std::string();
}

namespace {

struct Named {
  std::string_view name;
  std::string_view keysym;
};

// Names are matched against a lowercased token, so an entry with a capital in its name would never
// be found. Several names may share a keysym, as "esc" and "escape" do. The plus key has to be
// spelled out, because "+" itself separates the parts.
constexpr std::array kNamedKeys{
    Named{"space", "space"},       Named{"tab", "Tab"},           Named{"enter", "Return"},
    Named{"return", "Return"},     Named{"escape", "Escape"},     Named{"esc", "Escape"},
    Named{"backspace", "BackSpace"}, Named{"delete", "Delete"},   Named{"del", "Delete"},
    Named{"insert", "Insert"},     Named{"home", "Home"},         Named{"end", "End"},
    Named{"pageup", "Page_Up"},    Named{"pagedown", "Page_Down"}, Named{"up", "Up"},
    Named{"down", "Down"},         Named{"left", "Left"},         Named{"right", "Right"},
    Named{"arrowup", "Up"},        Named{"arrowdown", "Down"},    Named{"arrowleft", "Left"},
    Named{"arrowright", "Right"},  Named{"plus", "plus"},         Named{"minus", "minus"},
    Named{"printscreen", "Print"}, Named{"pause", "Pause"},       Named{",", "comma"},
    Named{".", "period"},          Named{"/", "slash"},           Named{";", "semicolon"},
    Named{"'", "apostrophe"},      Named{"[", "bracketleft"},     Named{"]", "bracketright"},
    Named{"\\", "backslash"},      Named{"`", "grave"},           Named{"=", "equal"},
    Named{"-", "minus"},
};

// Tries the forms in turn: a single letter or digit stands for itself in lower case, then function
// keys, keypad digits and last the table. The result is empty for an unknown key.
std::optional<std::string> keysym_of(std::string_view token) {
  std::string lower = to_lower_ascii(token);
  if (lower.size() == 1 && ((lower[0] >= 'a' && lower[0] <= 'z') || (lower[0] >= '0' && lower[0] <= '9')))
    return lower;
  // "f12" gives 1 * 10 + 2 = 12 and so "F12", "f05" gives "F5", and "f0" and "f25" are refused. A
  // token of this shape never reaches the table, so a short name beginning with "f" added there
  // would not be found; a lone "f" was already taken as a letter.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    int n = 0;
    for (char c : lower.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) return fmt::format("F{}", n);
    return std::nullopt;
  }
  // "num7" becomes "KP_7", apart from the plain digit "7".
  if (lower.size() == 4 && lower.starts_with("num") && lower[3] >= '0' && lower[3] <= '9')
    return fmt::format("KP_{}", lower[3]);
  for (const auto& k : kNamedKeys)
    if (k.name == lower) return std::string(k.keysym);
  return std::nullopt;
}

// True when the token named a modifier.
bool apply_modifier(Accelerator& a, std::string_view token) {
  std::string m = to_lower_ascii(token);
  // "commandorcontrol" means control here, while "command" alone sets super. Naming a modifier
  // twice changes nothing, and an unknown token leaves `a` as it was.
  if (m == "control" || m == "ctrl" || m == "commandorcontrol" || m == "cmdorctrl") a.control = true;
  else if (m == "alt" || m == "option") a.alt = true;
  else if (m == "shift") a.shift = true;
  else if (m == "command" || m == "cmd" || m == "super" || m == "meta") a.super = true;
  else return false;
  return true;
}

}  // namespace

// Splits the text at each "+" and reads every part but the last as a modifier and the last as the
// key: "Ctrl+Shift+F5" sets control and shift with the key "F5". A key alone is accepted, but
// "ctrl+shift" fails, since "shift" is then looked up as a key. Spaces are not trimmed, so "ctrl +
// a" fails at "ctrl ".
Result<Accelerator> parse_accelerator(std::string_view text) {
  auto invalid = [&](std::string why) { return fail(fmt::format("invalid accelerator \"{}\": {}", text, why)); };
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  while (true) {
    auto plus = text.find('+', start);
    // After a trailing "+" `start` equals the length, which substr allows, and the empty part is
    // kept to be refused below. An empty text likewise yields one empty part.
    tokens.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Accelerator out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string_view token = tokens[i];
    if (token.empty()) return invalid("an empty part between \"+\" signs");
    if (i + 1 < tokens.size()) {
      if (!apply_modifier(out, token)) return invalid(fmt::format("\"{}\" is not a modifier", token));
      continue;
    }
    auto key = keysym_of(token);
    if (!key) return invalid(fmt::format("unknown key \"{}\"", token));
    out.key = *key;
  }
  return out;
}

}  // namespace velquin::platform
