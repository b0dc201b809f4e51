/*
 * Builds the edit context menu and shows it on the window that asked for it. The command handler
 * reads the "editable" flag and the optional "labels" record from the call, edit_menu_entries
 * turns them into an ordered list, and the native window pops that list up. The built-in items
 * supply action, shortcut and fallback text; labels from the caller replace the text only.
 */
#include "lib/shell/shell.h"

namespace velquin::shell {

using platform::EditAction;
using platform::EditMenuEntry;

namespace {

struct StandardItem {
  EditAction action;
  std::string_view key;  // of the EditMenuLabels record
  std::string_view text;
  char shortcut;
};

constexpr StandardItem kUndo{EditAction::Undo, "undo", "Undo", 'Z'};
constexpr StandardItem kRedo{EditAction::Redo, "redo", "Redo", 'Y'};
constexpr StandardItem kCut{EditAction::Cut, "cut", "Cu&t", 'X'};
constexpr StandardItem kCopy{EditAction::Copy, "copy", "&Copy", 'C'};
constexpr StandardItem kPaste{EditAction::Paste, "paste", "&Paste", 'V'};
constexpr StandardItem kSelectAll{EditAction::SelectAll, "select_all", "Select &All", 'A'};

// The built-in text is used when there is no labels record or field_text finds nothing under the
// item's key, so a partly filled record is fine.
EditMenuEntry entry(const StandardItem& item, const std::optional<Json>& labels) {
  // A given label wins even when it is empty.
  std::optional<std::string> label = labels ? commands::field_text(*labels, item.key) : std::nullopt;
  return EditMenuEntry{item.action, label.value_or(std::string(item.text)), item.shortcut};
}

// A default-constructed entry stands for the separator line.
EditMenuEntry separator() { return EditMenuEntry{}; }

}  // namespace

// Read-only text gets Copy, a separator and Select All; editable text gets eight entries, with the
// changing actions around Copy.
std::vector<EditMenuEntry> edit_menu_entries(bool editable, const std::optional<Json>& labels) {
  std::vector<EditMenuEntry> out;
  if (editable) {
    out.push_back(entry(kUndo, labels));
    out.push_back(entry(kRedo, labels));
    out.push_back(separator());
    out.push_back(entry(kCut, labels));
  }
  out.push_back(entry(kCopy, labels));
  if (editable) out.push_back(entry(kPaste, labels));
  out.push_back(separator());
  out.push_back(entry(kSelectAll, labels));
  return out;
}

void register_edit_menu_command(commands::CommandTable& table) {
  table.on("show_edit_menu", [](commands::Call& call) -> Result<Json> {
    auto* w = VQ_TRY(call.shell().native_window(call.caller().window_label));
    auto entries = edit_menu_entries(call.flag("editable"), call.opt_json("labels"));
    VQ_TRY_STATUS(w->popup_edit_menu(entries));
    return Json(nullptr);
  });
}

}  // namespace velquin::shell
