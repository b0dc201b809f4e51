// The inspector's calls as page scripts: the inspector text goes first (it installs itself once
// per page), then one fixed call, so nothing a caller sends becomes code in the page.
#include <algorithm>
#include <cmath>

#include "browser/browser.h"

extern "C" const char velquin_inspector_script_start[];
extern "C" const char velquin_inspector_script_end[];

namespace velquin::browser {

namespace {

struct InspectorAction {
  std::string_view action;
  std::string_view call;
  // Whether the inspector text goes in ahead of the call. "poll" leaves it out, so on a page
  // without the inspector it answers null and installs nothing.
  bool installs;
};

constexpr InspectorAction kInspectorActions[] = {
    {"start", "start()", true},      {"stop", "stop()", true},          {"poll", "poll()", false},
    {"reveal", "reveal()", true},    {"logs", "logs(false)", true},     {"clear-logs", "logs(true)", true},
    {"clear-pins", "clearPins()", true},
};

constexpr std::size_t kMaxOverlayImage = 40u << 20;
constexpr std::string_view kImagePrefixes[] = {"data:image/png;base64,", "data:image/jpeg;base64,",
                                               "data:image/webp;base64,", "data:image/gif;base64,"};

bool overlay_image_ok(const std::string& src) {
  // 22 is the length of the shortest prefix, "data:image/png;base64,". The upper limit applies to
  // the encoded text, about a third larger than the picture itself. Only the prefix is compared;
  // the payload is not decoded.
  if (src.size() < 22 || src.size() > kMaxOverlayImage) return false;
  for (std::string_view prefix : kImagePrefixes)
    if (src.starts_with(prefix)) return true;
  return false;
}

// Infinities and NaN are dropped here because NaN has no place in a range and std::clamp could not
// bring it into one.
std::optional<double> finite_number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

// The length is the distance between the two symbols, so the text needs no terminating zero.
std::string_view inspector_script() {
  return std::string_view(velquin_inspector_script_start,
                          static_cast<std::size_t>(velquin_inspector_script_end - velquin_inspector_script_start));
}

Result<std::string> inspector_action_script(std::string_view action) {
  for (const InspectorAction& a : kInspectorActions) {
    if (a.action != action) continue;
    std::string script = "(() => { try { ";
    if (a.installs) script += inspector_script();
    // The line break and semicolon separate the call from the inspector text, even if that ends in
    // a line comment. A missing inspector and a thrown error both give the text null.
    script += "\n; const inspect = window.__velquinInspect; return JSON.stringify(inspect ? inspect.";
    script += a.call;
    script += " : null); } catch (error) { return 'null'; } })()";
    return script;
  }
  return fail("неизвестное действие инспектора");
}

Result<Json> overlay_page_settings(const Json& overlay) {
  Json settings = Json::object();
  if (!overlay.is_object()) return settings;
  if (auto it = overlay.find("clear"); it != overlay.end() && it->is_boolean() && it->get<bool>()) settings["clear"] = true;
  if (auto it = overlay.find("src"); it != overlay.end() && it->is_string()) {
    const std::string& src = it->get_ref<const std::string&>();
    // A bad picture fails the whole call, while other members of the wrong type are silently left
    // out.
    if (!overlay_image_ok(src)) return fail("макет — картинка PNG, JPEG, WebP или GIF");
    settings["src"] = src;
  }
  struct Range {
    const char* key;
    double low, high;
  };
  for (Range r : {Range{"opacity", 0, 1}, Range{"scale", 0.125, 8}, Range{"x", -100000, 100000},
                  Range{"y", -100000, 100000}}) {
    auto it = overlay.find(r.key);
    if (it == overlay.end()) continue;
    // Out-of-range numbers are moved to the nearest limit: opacity 1.7 becomes 1 and scale 0
    // becomes 0.125. A number sent as a string is skipped.
    if (auto d = finite_number(*it)) settings[r.key] = std::clamp(*d, r.low, r.high);
  }
  if (auto it = overlay.find("mode"); it != overlay.end() && it->is_string() && (*it == "normal" || *it == "difference"))
    settings["mode"] = *it;
  if (auto it = overlay.find("visible"); it != overlay.end() && it->is_boolean()) settings["visible"] = *it;
  return settings;
}

std::string overlay_page_script(const Json& settings) {
  std::string script = "(() => { try { ";
  script += inspector_script();
  script += "\n; const inspect = window.__velquinInspect; return JSON.stringify(inspect && inspect.overlay ? inspect.overlay(";
  // The settings go in as JSON text, which JavaScript reads as an object literal, so quotes inside
  // a value stay escaped. Nothing is filtered here: pass what overlay_page_settings returned.
  script += dump_json(settings);
  script += ") : null); } catch (error) { return 'null'; } })()";
  return script;
}

}  // namespace velquin::browser
