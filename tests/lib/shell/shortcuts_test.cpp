/*
 * Checks global shortcuts from the typed text to what a key press does. `desktop_shortcuts_set`
 * drops the earlier registrations, normalises both texts, registers them with the shell, voice
 * first, and stores the list in the state last. That order shows when something fails: the shell
 * may already have changed while the stored list has not. Tests press a key by calling the
 * function kept in `shell.shortcuts`.
 */
#include "lib/shell/desktop_fixture.h"
#include "lib/shell/fake_window.h"

namespace velquin::shell {
namespace {

using Shortcuts = DesktopFixture;

TEST(NormalizeAccelerator, RewritesSymbolsAndWordsAndDropsBlanks) {
  // Words are matched by case, so "Ctrl" becomes "Control" while "ctrl" is left for the parser,
  // which accepts it. "none" is matched in any case and means no shortcut. Symbols are replaced
  // without adding a plus sign, so the two symbol cases give run-together words that the parser
  // does not split.
  struct Case {
    std::optional<std::string> input;
    std::optional<std::string> expected;
  } cases[] = {
      {" Ctrl + Shift + Space ", "Control+Shift+Space"},
      {"Cmd+K", "Command+K"},
      {"CmdOrCtrl+Option+V", "CommandOrControl+Alt+V"},
      {"\u2318\u21E7K", "CommandShiftK"},
      {"\u2303\u2325X", "ControlAltX"},
      {"ctrl+k", "ctrl+k"},
      {"NONE", std::nullopt},
      {"none ", std::nullopt},
      {"", std::nullopt},
      {"\u3000", std::nullopt},
      {std::nullopt, std::nullopt},
      {"Ctrl+\tK", "Control+\tK"},  // only U+0020 is removed inside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.value_or("<absent>"));
    EXPECT_EQ(normalize_accelerator(c.input), c.expected);
  }
}

TEST(ParseAccelerator, ReadsModifiersAndOneKey) {
  // `CommandOrControl` sets control and `Command` sets super. Keys get the toolkit's names, as in
  // "PageDown" to "Page_Down" or "Num5" to "KP_5". A text is refused when it has no key, has an
  // empty part between plus signs, or names an unknown word.
  struct Case {
    std::string text;
    std::optional<std::string> parsed;  // "csas:key" for control, shift, alt, super
  } cases[] = {
      {"Control+Shift+Space", "cs--:space"},
      {"CommandOrControl+Alt+V", "c-a-:v"},
      {"Command+K", "---s:k"},
      {"ctrl+k", "c---:k"},
      {"Alt+F12", "--a-:F12"},
      {"Shift+PageDown", "-s--:Page_Down"},
      {"Control+,", "c---:comma"},
      {"Super+Num5", "---s:KP_5"},
      {"CommandShiftK", std::nullopt},
      {"Control+Shift", std::nullopt},
      {"Control++K", std::nullopt},
      {"Hyper+K", std::nullopt},
      {"Control+F25", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = platform::parse_accelerator(c.text);
    if (!c.parsed) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message.starts_with("invalid accelerator \"" + c.text + "\"")) << got.error().message;
      // A refused text has no value, so the checks below must not look at it.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    std::string flags = std::string(got->control ? "c" : "-") + (got->shift ? "s" : "-") + (got->alt ? "a" : "-") +
                        (got->super ? "s" : "-");
    EXPECT_EQ(flags + ":" + got->key, *c.parsed);
  }
}

// Keeps the shell's order, on which the comparisons with "voice first" lists depend.
std::vector<std::string> accelerators(const testing::FakeShell& shell) {
  std::vector<std::string> out;
  for (const auto& [accel, fn] : shell.shortcuts) out.push_back(accel);
  return out;
}

TEST_F(Shortcuts, RegistersBothNormalisedAndStoresThem) {
  EXPECT_EQ(ok("desktop_shortcuts_set",
               {{"payload", {{"voiceShortcut", " Ctrl + Shift + Space "}, {"quickAccessShortcut", "CmdOrCtrl+Option+V"}}}}),
            Json(true));
  std::vector<std::string> both{"Control+Shift+Space", "CommandOrControl+Alt+V"};
  EXPECT_EQ(accelerators(shell_), both);
  EXPECT_EQ(*state().shortcuts.lock(), both);

  // Each call starts from nothing.
  EXPECT_EQ(ok("desktop_shortcuts_set", {{"payload", Json::array({nullptr, "none"})}}), Json(true));
  // The array form gives voice and quick access by position. Both null and "none" mean no
  // shortcut, so the two registered above are gone and none replaces them.
  EXPECT_TRUE(shell_.shortcuts.empty());
  EXPECT_TRUE(state().shortcuts.lock()->empty());
}

TEST_F(Shortcuts, TheVoiceShortcutRevealsAndNotifies) {
  ok("desktop_shortcuts_set", {{"payload", {{"voiceShortcut", "Ctrl+Shift+V"}}}});
  ASSERT_EQ(shell_.shortcuts.size(), 1u);
  // Runs on the test's own thread what a key press would run.
  shell_.shortcuts[0].second();
  EXPECT_TRUE(shell_.visible);
  EXPECT_EQ(shell_.focus_count(), 1);
  ASSERT_EQ(shell_.events().size(), 1u);
  EXPECT_EQ(shell_.events()[0].first, "desktop:voice-shortcut");
  EXPECT_EQ(shell_.events()[0].second, Json(nullptr));
}

// Only a window the user is looking at goes away; one behind others or minimised comes forward.
TEST(QuickAccessShortcut, HidesOnlyTheFocusedWindow) {
  // The fixture's shell is not enough here: the choice depends on the state of a real window
  // object, and its recorded requests show what was chosen.
  testing::WindowShell shell;
  // Has to come before `get` below, which looks the state up.
  shell.states().manage(std::make_unique<DesktopState>());
  auto& w = shell.window("main");
  ASSERT_TRUE(set_shortcuts(shell, shell.states().get<DesktopState>(), {{"quickAccessShortcut", "Alt+Space"}}));
  ASSERT_EQ(shell.shortcuts.size(), 1u);
  // The minimised row is also marked visible and focused, so it shows that being minimised
  // outweighs both. The order of the three calls is checked too.
  struct Case {
    const char* name;
    bool visible, focused, minimized;
    std::vector<std::string> calls;
  } cases[] = {
      {"in front", true, true, false, {"hide"}},
      {"behind others", true, false, false, {"unminimize", "show", "focus"}},
      {"minimised", true, true, true, {"unminimize", "show", "focus"}},
      {"hidden", false, false, false, {"unminimize", "show", "focus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each row, because the press before it changed these same fields: "hide" left
    // the window invisible.
    w.visible = c.visible, w.focused = c.focused, w.minimized = c.minimized;
    w.clear_calls();
    shell.shortcuts[0].second();
    EXPECT_EQ(w.calls(), c.calls);
  }
  // Unlike the voice shortcut, quick access sends the page no event.
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(Shortcuts, OneAcceleratorForBothStaysTheVoiceShortcut) {
  // The texts differ but both normalise to "Control+K". The second is skipped instead of being
  // registered twice.
  ok("desktop_shortcuts_set", {{"payload", {{"voiceShortcut", "Ctrl+K"}, {"quickAccessShortcut", "Control+K"}}}});
  ASSERT_EQ(accelerators(shell_), std::vector<std::string>{"Control+K"});
  // Two presses are needed: a quick access shortcut could reveal the window on the first and hide
  // it on the second.
  shell_.shortcuts[0].second();
  shell_.shortcuts[0].second();
  EXPECT_TRUE(shell_.visible);  // revealed twice, never toggled away
  EXPECT_EQ(shell_.events().size(), 2u);
}

TEST_F(Shortcuts, RefusedTextsRejectAndKeepTheStoredList) {
  ok("desktop_shortcuts_set", {{"payload", {{"voiceShortcut", "Ctrl+1"}}}});
  // `left` is what the shell holds after the refusal. The first payload fails on its voice
  // shortcut, so the valid quick access one is never tried. The second has registered "Control+3"
  // by the time its other text fails, and that is not undone. "Control+1" is gone from the shell
  // in both.
  struct Case {
    Json payload;
    std::vector<std::string> left;
  } cases[] = {
      {{{"voiceShortcut", "\u2318\u21E7K"}, {"quickAccessShortcut", "Ctrl+2"}}, {}},
      {{{"voiceShortcut", "Ctrl+3"}, {"quickAccessShortcut", "Ctrl+Nope"}}, {"Control+3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    auto text = refused("desktop_shortcuts_set", {{"payload", c.payload}});
    EXPECT_TRUE(text.starts_with("invalid accelerator")) << text;
    EXPECT_EQ(accelerators(shell_), c.left);
    // The list is replaced only after everything was registered, so it still names the last set
    // that succeeded.
    EXPECT_EQ(*state().shortcuts.lock(), std::vector<std::string>{"Control+1"});
  }
}

TEST_F(Shortcuts, BadPayloadsAndPoisonedLocks) {
  // The array form needs both places, with null for an unused one.
  EXPECT_EQ(refused("desktop_shortcuts_set", {{"payload", Json::array({"Ctrl+K"})}}),
            "invalid args `payload` for command `desktop_shortcuts_set`: invalid length 1, expected struct "
            "ShortcutsPayload with 2 elements");
  // The lock for the stored list is taken after registering, so its refusal comes too late to stop
  // the shell.
  state().shortcuts.poison();
  EXPECT_EQ(refused("desktop_shortcuts_set", {{"payload", {{"voiceShortcut", "Ctrl+K"}}}}), kPoisonedLock);
  EXPECT_EQ(accelerators(shell_), std::vector<std::string>{"Control+K"});  // registered all the same
}

TEST_F(Shortcuts, AHostWithoutADesktopRefusesToRegister) {
  shell_.desktop = false;
  // With no shortcuts given there is nothing to register, so even a host without a desktop accepts
  // the empty payload.
  EXPECT_EQ(ok("desktop_shortcuts_set", {{"payload", Json::object()}}), Json(true));
  auto text = refused("desktop_shortcuts_set", {{"payload", {{"voiceShortcut", "Ctrl+K"}}}});
  EXPECT_NE(text.find("needs the desktop window"), std::string::npos) << text;
}

}  // namespace
}  // namespace velquin::shell
