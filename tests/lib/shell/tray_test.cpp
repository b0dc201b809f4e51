/*
 * Drives the desktop tray and checks it by its menu, the events it raises and the state of the
 * shell around it. The fixture builds the tray, a test sends a state with the tray_update command
 * through ok or refused, and the menu that results is flattened to text so that a whole menu
 * compares as one list. Menu choices are made by calling the tray's on_menu directly. The tests
 * look at the same shell_ that the commands change, so the order of steps within a test matters.
 */
#include "lib/shell/desktop_fixture.h"

namespace velquin::shell {
namespace {

using platform::MenuEntry;

// One line per entry: "id|text|on" or "off"; separators "---"; a submenu's items indented.
std::vector<std::string> lines(const std::vector<MenuEntry>& menu, const std::string& indent = "") {
  std::vector<std::string> out;
  for (const auto& e : menu) {
    if (e.kind == MenuEntry::Kind::Separator) {
      out.push_back(indent + "---");
      continue;
    }
    // The entry that opens the model submenu has an empty id, so its line starts with the bar, as
    // in "|Загрузить модель|on".
    out.push_back(indent + e.id + "|" + e.text + "|" + (e.enabled ? "on" : "off"));
    // The recursion deepens the indent by two spaces per level, so a child cannot be taken for an
    // entry of the menu above it.
    for (auto& child : lines(e.children, indent + "  ")) out.push_back(child);
  }
  return out;
}

class Tray : public DesktopFixture {
 protected:
  // A fatal assertion cannot be used in a constructor, so a failed build is recorded here and the
  // test body still runs.
  Tray() { EXPECT_TRUE(build_tray(shell_)); }
  std::vector<std::string> menu() { return lines(shell_.tray->menu); }
};

TEST_F(Tray, StartsWithTheTwoItemMenuOnce) {
  ASSERT_TRUE(shell_.tray);
  EXPECT_EQ(shell_.tray->id, "velquin-desktop-tray");
  EXPECT_EQ(shell_.tray->tooltip, "Velquin Desktop");
  EXPECT_EQ(menu(), (std::vector<std::string>{"show|Показать Velquin Desktop|on", "quit|Выйти|on"}));
  ok("tray_update", {{"state", {{"running", false}, {"labels", Json::object()}}}});
  // Building again succeeds but leaves the existing tray in place. The ten entries of the stopped
  // menu survive, where a fresh tray would have two.
  EXPECT_TRUE(build_tray(shell_));
  EXPECT_EQ(shell_.trays_created, 1);
  EXPECT_EQ(menu().size(), 10u);  // the last update's menu stays
}

TEST_F(Tray, UpdatesRebuildTheWholeMenu) {
  struct Case {
    const char* name;
    // The object form may leave out loadedModel and models. The array form gives running,
    // loadedModel, models and labels in that order, and a model may likewise be an object or an id
    // and name pair.
    Json state;
    // An absent label falls back to the built-in text, while an empty one is used as given: start
    // set to "" yields "tray:start||on". A model's entry is off when loadedModel equals its name
    // (Qwen) or its id (llama). Two models with the same id both keep their entries.
    std::vector<std::string> expected;
  } cases[] = {
      {"running, built-in texts",
       {{"running", true}, {"labels", Json::object()}},
       {"tray-status|Runtime работает|off", "tray-loaded|Модель не загружена|off", "---",
        "tray:stop|Остановить runtime|on", "|Загрузить модель|off", "tray:unload|Выгрузить модель|off", "---",
        "show|Показать Velquin Desktop|on", "---", "quit|Выйти|on"}},
      {"stopped, a label present but empty, others translated",
       {{"running", false}, {"labels", {{"stopped", "Stopped"}, {"start", ""}, {"show", "Show"}, {"other", "x"}}}},
       {"tray-status|Stopped|off", "tray-loaded|Модель не загружена|off", "---", "tray:start||on",
        "|Загрузить модель|off", "tray:unload|Выгрузить модель|off", "---", "show|Show|on", "---", "quit|Выйти|on"}},
      {"loaded by name; ids with colons; a duplicate id",
       {{"running", true},
        {"loadedModel", "Qwen"},
        {"models", {{{"id", "qwen:7b"}, {"name", "Qwen"}}, {{"id", "llama"}, {"name", "Llama"}}, {"llama", "Llama 2"}}},
        {"labels", {{"model", "Model"}}}},
       {"tray-status|Runtime работает|off", "tray-loaded|Model: Qwen|off", "---", "tray:stop|Остановить runtime|on",
        "|Загрузить модель|on", "  tray:load:qwen:7b|Qwen|off", "  tray:load:llama|Llama|on",
        "  tray:load:llama|Llama 2|on", "tray:unload|Выгрузить модель|on", "---", "show|Показать Velquin Desktop|on",
        "---", "quit|Выйти|on"}},
      {"loaded by id; an unknown loaded model leaves the others enabled",
       {{"running", true}, {"loadedModel", "llama"}, {"models", Json::array({Json::array({"llama", "Llama"}), Json::array({"m2", "Other"})})}, {"labels", Json::object()}},
       {"tray-status|Runtime работает|off", "tray-loaded|Модель: llama|off", "---", "tray:stop|Остановить runtime|on",
        "|Загрузить модель|on", "  tray:load:llama|Llama|off", "  tray:load:m2|Other|on",
        "tray:unload|Выгрузить модель|on", "---", "show|Показать Velquin Desktop|on", "---", "quit|Выйти|on"}},
      {"array form", Json::array({false, nullptr, Json::array(), Json::object()}),
       {"tray-status|Runtime остановлен|off", "tray-loaded|Модель не загружена|off", "---",
        "tray:start|Запустить runtime|on", "|Загрузить модель|off", "tray:unload|Выгрузить модель|off", "---",
        "show|Показать Velquin Desktop|on", "---", "quit|Выйти|on"}},
  };
  // The cases share one tray, so entries left over from the previous state would show up in the
  // next comparison.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ok("tray_update", {{"state", c.state}}), Json(nullptr));
    EXPECT_EQ(menu(), c.expected);
  }
}

TEST_F(Tray, BadStatesAreRejectedBeforeTheMenuChanges) {
  struct Case {
    Json state;
    // models may be absent but not null. In the length text, 3 is the zero-based place of labels,
    // not the number of elements sent, which is two.
    std::string text;
  } cases[] = {
      {{{"running", true}}, "invalid args `state` for command `tray_update`: missing field `labels`"},
      {Json::object(), "invalid args `state` for command `tray_update`: missing field `running`"},
      {{{"running", true}, {"models", nullptr}, {"labels", Json::object()}},
       "invalid args `state` for command `tray_update`: invalid type: null, expected a sequence"},
      {{{"running", true}, {"labels", {{"stop", 1}}}},
       "invalid args `state` for command `tray_update`: invalid type: integer `1`, expected a string"},
      {Json::array({true, nullptr}),
       "invalid args `state` for command `tray_update`: invalid length 3, expected struct TrayState with 4 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state.dump());
    EXPECT_EQ(refused("tray_update", {{"state", c.state}}), c.text);
    // Two entries are the menu the fixture built, so a state has to be decoded in full before the
    // menu is touched.
    EXPECT_EQ(menu().size(), 2u);
  }
}

TEST_F(Tray, WithTheTrayOffAnUpdateDoesNothing) {
  ok("desktop_menu_bar_set", {{"enabled", false}});
  EXPECT_EQ(ok("tray_update", {{"state", {{"running", true}, {"labels", Json::object()}}}}), Json(nullptr));
  EXPECT_FALSE(shell_.tray);
  ok("desktop_menu_bar_set", {{"enabled", true}});
  // The update sent while the tray was off is not kept for later: the tray comes back with its two
  // starting entries, not ten.
  EXPECT_EQ(menu().size(), 2u);
}

TEST_F(Tray, AFailedUpdateKeepsTheOldMenu) {
  // The fake shell refuses the new menu with this text, and the command passes it on unchanged.
  shell_.tray_failure = "the menu could not be set";
  EXPECT_EQ(refused("tray_update", {{"state", {{"running", true}, {"labels", Json::object()}}}}),
            "the menu could not be set");
  EXPECT_EQ(menu().size(), 2u);
}

TEST_F(Tray, MenuChoicesAct) {
  struct Case {
    // What follows "tray:load:" is the model id as a whole, so "qwen:7b" keeps its own colon.
    std::string id;
    Json event;  // null: no event
  } cases[] = {
      {"tray:start", {{"action", "start"}, {"model", nullptr}}},
      {"tray:stop", {{"action", "stop"}, {"model", nullptr}}},
      {"tray:unload", {{"action", "unload"}, {"model", nullptr}}},
      {"tray:load:qwen:7b", {{"action", "load"}, {"model", "qwen:7b"}}},
      {"tray-status", nullptr},
      {"tray-loaded", nullptr},
      {"tray", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto before = shell_.events().size();
    shell_.tray->on_menu(c.id);
    auto events = shell_.events();
    // The two status lines, and an id that merely begins like an action, must raise no event.
    if (c.event.is_null()) {
      EXPECT_EQ(events.size(), before);
      continue;
    }
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().first, "tray-action");
    EXPECT_EQ(events.back().second, c.event);
    // The text starts with a brace and a quote, which puts the first key at index 2.
    EXPECT_EQ(events.back().second.dump().find("action"), 2u);  // written first
  }
  // None of the choices above may bring up the window, so the change after "show" is due to that
  // choice alone.
  EXPECT_FALSE(shell_.visible);
  shell_.tray->on_menu("show");
  EXPECT_TRUE(shell_.visible);
  EXPECT_EQ(shell_.focus_count(), 1);
  EXPECT_FALSE(shell_.exit_requested);
  shell_.tray->on_menu("quit");
  EXPECT_TRUE(shell_.exit_requested);
}

}  // namespace
}  // namespace velquin::shell
