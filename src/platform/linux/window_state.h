// Internal to the desktop host: the main window's size and position, kept between runs in the
// configuration folder, and put back where a monitor shows it.
#pragma once

#include <span>

#include "platform/platform.h"

namespace velquin::platform {

// Logical pixels, as the toolkit moves and sizes windows.
struct WindowRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowRect&) const = default;
};

struct SavedWindow {
  WindowRect rect;
  bool maximized = false;
  bool operator==(const SavedWindow&) const = default;
};

// $XDG_CONFIG_HOME (or ~/.config) / <identifier> / .window-state.json
fs::path window_state_path(std::string_view identifier);
// The kept state of one window; none when there is none or the file cannot be read.
std::optional<SavedWindow> read_window_state(const fs::path& file, std::string_view label);
// Replaces the kept state of one window, keeping the others'.
Status write_window_state(const fs::path& file, std::string_view label, const SavedWindow& state);

// Where a kept window goes on the monitors there are now (their work areas): where it was when
// its top edge is on one of them, else centred on the first; never larger than that monitor's
// work area. No monitors: unchanged.
WindowRect place_on_monitors(WindowRect saved, std::span<const WindowRect> work_areas);

}  // namespace velquin::platform
