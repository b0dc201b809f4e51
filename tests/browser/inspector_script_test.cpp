// The inspector's page scripts as the core builds them: fixed calls behind the inspector text,
// and overlay settings cleaned before they reach the page.
#include <gtest/gtest.h>

#include "browser/browser.h"

namespace velquin::browser {
namespace {

// The size bound catches an empty or cut-off script, and the search for a zero byte catches a
// terminator taken into the text. The version is matched literally, so raising it in the script
// means changing it here.
TEST(InspectorScript, IsTheInstallOnceScript) {
  std::string_view script = inspector_script();
  EXPECT_GT(script.size(), 10000u);
  EXPECT_NE(script.find("window.__velquinInspect"), std::string_view::npos);
  EXPECT_NE(script.find("const VERSION = 3;"), std::string_view::npos);
  EXPECT_EQ(script.find('\0'), std::string_view::npos);
}

// Action names are matched exactly, case included: clear-pins is accepted, while the method name
// clearPins and the call text start() are refused.
TEST(InspectorScript, ActionScripts) {
  struct Case {
    std::string action;
    std::string call;  // "" when refused
    // True when the inspector text goes in front of the call. poll goes without it, so on a page
    // that has no inspector it gives null and installs nothing.
    bool installs;
  } cases[] = {
      {"start", "start()", true},          {"stop", "stop()", true},
      {"poll", "poll()", false},           {"reveal", "reveal()", true},
      {"logs", "logs(false)", true},       {"clear-logs", "logs(true)", true},
      {"clear-pins", "clearPins()", true}, {"Start", "", false},
      {"clearPins", "", false},            {"overlay", "", false},
      {"start()", "", false},              {"", "", false},
  };
  // The whole script is compared, wrapper included. An exception in the page gives the same text
  // 'null' as a missing inspector.
  const std::string head = "(() => { try { ";
  const std::string tail = " : null); } catch (error) { return 'null'; } })()";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto script = inspector_action_script(c.action);
    if (c.call.empty()) {
      ASSERT_FALSE(script);
      EXPECT_EQ(script.error().message, "неизвестное действие инспектора");
      continue;
    }
    ASSERT_TRUE(script);
    std::string body = std::string(c.installs ? inspector_script() : "");
    EXPECT_EQ(*script, head + body +
                           "\n; const inspect = window.__velquinInspect; return JSON.stringify(inspect ? inspect." +
                           c.call + tail);
  }
}

// A field of the wrong type is dropped and a number out of range is clamped: scale 0.01 becomes
// 0.125 and 100 becomes 8. Only a src that is text without an accepted image prefix, or too long,
// refuses the whole overlay; the number 5 as src is just dropped.
TEST(InspectorScript, OverlaySettings) {
  const std::string png = "data:image/png;base64,";
  struct Case {
    std::string name;
    Json overlay;
    // An overlay that is itself null or an array is not refused; it gives an empty object.
    Json settings;  // null when refused
  } cases[] = {
      {"clear", {{"clear", true}}, {{"clear", true}}},
      {"clear_false", {{"clear", false}}, Json::object()},
      {"png_prefix_alone", {{"src", png}}, {{"src", png}}},
      {"jpeg", {{"src", "data:image/jpeg;base64,AAAA"}}, {{"src", "data:image/jpeg;base64,AAAA"}}},
      {"capital_prefix", {{"src", "DATA:image/png;base64,AAAA"}}, nullptr},
      {"svg", {{"src", "data:image/svg+xml;base64,AAAA"}}, nullptr},
      {"short", {{"src", "data:image/gif;base64"}}, nullptr},
      {"src_number", {{"src", 5}, {"opacity", 0.3}}, {{"opacity", 0.3}}},
      {"clamps",
       {{"opacity", 3}, {"scale", 0.01}, {"x", 250000}, {"y", -250000}},
       {{"opacity", 1.0}, {"scale", 0.125}, {"x", 100000.0}, {"y", -100000.0}}},
      {"low", {{"opacity", -1}, {"scale", 100}}, {{"opacity", 0.0}, {"scale", 8.0}}},
      {"text_opacity", {{"opacity", "0.5"}}, Json::object()},
      {"modes", {{"mode", "Difference"}, {"visible", false}}, {{"visible", false}}},
      {"mode", {{"mode", "difference"}, {"visible", "yes"}}, {{"mode", "difference"}}},
      {"unknown", {{"script", "alert(1)"}}, Json::object()},
      {"null", nullptr, Json::object()},
      {"array", Json::array({1, 2}), Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = overlay_page_settings(c.overlay);
    if (c.settings.is_null()) {
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error().message, "макет — картинка PNG, JPEG, WebP или GIF");
    } else {
      ASSERT_TRUE(settings) << settings.error().message;
      EXPECT_EQ(dump_json(*settings), dump_json(c.settings));
    }
  }
  // The limit of 40 MiB counts the whole data URL, its 22-character prefix included. This text is
  // 41943041 bytes, one too many, and dropping one character brings it to the limit, which is
  // accepted.
  std::string huge = png + std::string((40u << 20) - png.size() + 1, 'A');
  EXPECT_FALSE(overlay_page_settings(Json{{"src", huge}}));
  huge.pop_back();
  EXPECT_TRUE(overlay_page_settings(Json{{"src", huge}}));
}

// The settings enter the script as a JSON literal with keys in name order, so mode comes before
// opacity here. An inspector without an overlay method gives null.
TEST(InspectorScript, OverlayScriptCarriesOnlyTheSettings) {
  std::string script = overlay_page_script(Json{{"opacity", 0.5}, {"mode", "normal"}});
  EXPECT_TRUE(script.starts_with("(() => { try { " + std::string(inspector_script())));
  EXPECT_TRUE(script.ends_with(
      "\n; const inspect = window.__velquinInspect; return JSON.stringify(inspect && inspect.overlay ? "
      "inspect.overlay({\"mode\":\"normal\",\"opacity\":0.5}) : null); } catch (error) { return 'null'; } })()"));
}

}  // namespace
}  // namespace velquin::browser
