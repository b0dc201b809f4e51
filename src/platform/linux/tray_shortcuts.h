// Internal to the desktop host: the tray icon (a StatusNotifierItem through Ayatana
// AppIndicator) and the global shortcuts (key grabs on the X11 root window through keybinder).
#pragma once

#include <memory>

#include "platform/platform.h"

namespace velquin::platform {

class DesktopIntegration {
 public:
  // `icon_name`: the icon theme name the tray shows.
  explicit DesktopIntegration(std::string icon_name);
  ~DesktopIntegration();

  bool tray_exists(std::string_view id) const;
  Status tray_create(TraySpec spec);
  Status tray_set_menu(std::string_view id, std::vector<MenuEntry> menu);
  bool tray_remove(std::string_view id);

  Status shortcut_register(std::string_view accelerator, std::function<void()> on_press);
  Status shortcuts_unregister_all();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velquin::platform
