/*
 * Remembers where a window was and fits it to the monitors present when it is placed again. The
 * state is a JSON object in the user's config folder with one entry per window label, so a write
 * reads the file first and replaces only its own entry. A record is checked field by field when
 * read.
 */
#include "platform/linux/window_state.h"

#include <cstdlib>

namespace velquin::platform {

namespace {

// So much of the window's top edge must be on a monitor for the user to grab it there.
constexpr int kGrabWidth = 100;
constexpr int kGrabHeight = 30;

// The common length of two ranges: 800 from 1900 and 1920 from 0 share min(2700, 1920) - 1900 =
// 20. Ranges that do not meet give 0.
int overlap(int a, int a_len, int b, int b_len) { return std::max(0, std::min(a + a_len, b + b_len) - std::max(a, b)); }

bool top_edge_shown(const WindowRect& w, const WindowRect& area) {
  int across = overlap(w.x, w.width, area.x, area.width);
  int down = overlap(w.y, std::min(w.height, kGrabHeight), area.y, area.height);
  // A window smaller than the grab area needs only its own size on the monitor.
  return across >= std::min(kGrabWidth, w.width) && down >= std::min(kGrabHeight, w.height);
}

std::optional<int> number(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<std::int64_t>();
  // The bound keeps sums such as x + width well inside an int.
  if (v < -1'000'000 || v > 1'000'000) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

fs::path window_state_path(std::string_view identifier) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // A relative XDG_CONFIG_HOME counts as unset; without HOME the path starts at the current
  // folder.
  fs::path base = config && *config && fs::path(config).is_absolute() ? fs::path(config)
                                                                      : fs::path(home && *home ? home : ".") / ".config";
  return base / std::string(identifier) / ".window-state.json";
}

std::optional<SavedWindow> read_window_state(const fs::path& file, std::string_view label) {
  auto text = read_file(file);
  if (!text) return std::nullopt;
  auto json = parse_json(*text);
  if (!json || !json->is_object()) return std::nullopt;
  auto it = json->find(std::string(label));
  if (it == json->end() || !it->is_object()) return std::nullopt;
  auto x = number(*it, "x"), y = number(*it, "y"), w = number(*it, "width"), h = number(*it, "height");
  if (!x || !y || !w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  auto maximized = it->find("maximized");
  // A missing or non-boolean flag reads as false, while a bad rectangle discards the record.
  return SavedWindow{{*x, *y, *w, *h}, maximized != it->end() && maximized->is_boolean() && maximized->get<bool>()};
}

Status write_window_state(const fs::path& file, std::string_view label, const SavedWindow& state) {
  Json all = Json::object();
  if (auto text = read_file(file)) {
    auto parsed = parse_json(*text);
    if (parsed && parsed->is_object()) all = std::move(*parsed);
  }
  all[std::string(label)] = {{"x", state.rect.x},
                             {"y", state.rect.y},
                             {"width", state.rect.width},
                             {"height", state.rect.height},
                             {"maximized", state.maximized}};
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(fmt::format("{}: {}", file.parent_path().string(), ec.message()));
  return atomic_write_file(file, dump_json(all) + "\n");
}

WindowRect place_on_monitors(WindowRect saved, std::span<const WindowRect> work_areas) {
  if (work_areas.empty()) return saved;
  const WindowRect* home = nullptr;
  for (const auto& area : work_areas)
    if (top_edge_shown(saved, area)) {
      home = &area;
      break;
    }
  bool moved = home == nullptr;
  if (!home) home = &work_areas.front();
  // The size shrinks first, since centring uses it: 2400x900 off every monitor, with a first area
  // of 1920x1040 at 0,0, becomes 1920x900 at 0,70.
  saved.width = std::min(saved.width, home->width);
  saved.height = std::min(saved.height, home->height);
  if (moved) {
    saved.x = home->x + (home->width - saved.width) / 2;
    saved.y = home->y + (home->height - saved.height) / 2;
  }
  return saved;
}

}  // namespace velquin::platform
