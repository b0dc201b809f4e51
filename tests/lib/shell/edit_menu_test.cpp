/*
 * Checks the edit menu from the command's arguments to the entries a window is asked to pop up,
 * and the rewriting of access keys for the toolkit. `show_menu` sends `show_edit_menu` through the
 * application's command table to a `WindowShell`; its fake window keeps the entries in `menu`, and
 * `shown` flattens them into strings to compare. The window has to be made before the command
 * runs, because the shell finds only labels it already has.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "lib/shell/fake_window.h"

namespace velquin::shell {
namespace {

using platform::EditAction;
using testing::WindowShell;

// "label/key" per entry, "-" for a separator.
std::vector<std::string> shown(const std::vector<platform::EditMenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.action ? fmt::format("{}/{}", e.label, e.key) : "-");
  return out;
}

// The invocation is moved into the dispatcher while the answer stays in `pending`; `get` then
// blocks until the command has replied.
testing::Answer show_menu(WindowShell& shell, Json args) {
  auto pending = testing::make_call("show_edit_menu", std::move(args));
  EXPECT_TRUE(commands::invoke_dispatcher(shell, app::command_table(), std::move(pending.invocation)));
  return pending.answer.get();
}

TEST(EditMenu, HoldsTheStandardItemsWithTheGivenLabels) {
  using V = std::vector<std::string>;
  // Labels come as an object by name or as an array in the order undo, redo, cut, copy, paste,
  // select all. A null or missing label keeps the default: the null in second place of the array
  // form leaves "Redo". Without `editable` the entries that change text are dropped, even when
  // labels for them are given.
  struct Case {
    const char* name;
    Json args;
    V entries;
  } cases[] = {
      {"editable, no labels", {{"editable", true}},
       {"Undo/Z", "Redo/Y", "-", "Cu&t/X", "&Copy/C", "&Paste/V", "-", "Select &All/A"}},
      {"not editable", {{"editable", false}, {"labels", {{"undo", "u"}, {"cut", "c"}, {"paste", "p"}}}},
       {"&Copy/C", "-", "Select &All/A"}},
      {"null labels", {{"editable", false}, {"labels", nullptr}}, {"&Copy/C", "-", "Select &All/A"}},
      {"only copy given", {{"editable", false}, {"labels", {{"copy", "Копировать"}}}},
       {"Копировать/C", "-", "Select &All/A"}},
      {"an empty label is a label", {{"editable", false}, {"labels", {{"copy", ""}, {"redo", nullptr}}}},
       {"/C", "-", "Select &All/A"}},
      {"select all in camel case names no field", {{"editable", false}, {"labels", {{"selectAll", "Все"}}}},
       {"&Copy/C", "-", "Select &All/A"}},
      {"array form", {{"editable", true}, {"labels", {"Отменить", nullptr, "Вы&резать", "Копировать", "Вставить", "Всё"}}},
       {"Отменить/Z", "Redo/Y", "-", "Вы&резать/X", "Копировать/C", "Вставить/V", "-", "Всё/A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowShell shell;
    // Creates the window; `native_window` alone would answer that it was not found.
    auto& w = shell.window("main");
    auto answer = show_menu(shell, c.args);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    EXPECT_EQ(shown(w.menu), c.entries);
  }
}

TEST(EditMenu, BadArgumentsMakeNoMenu) {
  // The null `labels` of the first case is accepted, so the complaint is about the missing
  // `editable`. The array form needs all six places, null or not: five are refused.
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"labels", nullptr}}, "invalid args `editable` for command `show_edit_menu`: command show_edit_menu missing required key editable"},
      {{{"editable", true}, {"labels", {"a", "b", "c", "d", "e"}}},
       "invalid args `labels` for command `show_edit_menu`: invalid length 5, expected struct EditMenuLabels with 6 elements"},
      {{{"editable", true}, {"labels", {{"cut", 5}}}},
       "invalid args `labels` for command `show_edit_menu`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    WindowShell shell;
    auto& w = shell.window("main");
    auto answer = show_menu(shell, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
    // Arguments are checked before the window is asked for anything.
    EXPECT_FALSE(w.called("popup_edit_menu"));
  }
}

TEST(EditMenu, TheWindowsRefusalIsTheAnswer) {
  WindowShell shell;
  // The fake window refuses the request of this name, and its message must reach the answer
  // unchanged.
  shell.window("main").failing = "popup_edit_menu";
  auto answer = show_menu(shell, {{"editable", true}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "refused: popup_edit_menu");

  // Only the failure is checked here, not its text.
  testing::FakeShell windowless;  // as the browser host: no native window at all
  auto pending = testing::make_call("show_edit_menu", Json{{"editable", true}});
  commands::invoke_dispatcher(windowless, app::command_table(), std::move(pending.invocation));
  EXPECT_FALSE(pending.answer.get().ok);
}

TEST(EditMenu, AccessKeysBecomeTheToolkitsMnemonics) {
  // A single "_" marks the access key in the toolkit's labels and "__" is a literal one, so
  // "snake_case" needs doubling. "&&" stands for one "&", and an "&" with nothing after it stays.
  // "&_x" gives two underscores, not three.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"Cu&t", "Cu_t"}, {"Select &All", "Select _All"}, {"Salt && Pepper", "Salt & Pepper"},
      {"snake_case", "snake__case"}, {"trailing&", "trailing&"}, {"&_x", "__x"}, {"Вы&резать", "Вы_резать"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(platform::mnemonic_label(c.in), c.out);
  }
}

}  // namespace
}  // namespace velquin::shell
