// Internal to the desktop host: child web views laid over a window's own view (the chat's
// browser tabs). Every member runs on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>

#include "platform/platform.h"

namespace velquin::platform {

class BrowserTabs {
 public:
  // `data_dir`: where the tabs' own network session keeps its cookies and caches.
  explicit BrowserTabs(fs::path data_dir);
  ~BrowserTabs();
  BrowserTabs(const BrowserTabs&) = delete;
  BrowserTabs& operator=(const BrowserTabs&) = delete;

  bool exists(std::string_view label) const { return tabs_.contains(std::string(label)); }
  // `overlay`: the parent window's overlay container above its own view.
  Status add(ChildWebViewSpec spec, GtkOverlay* overlay);
  Status navigate(std::string_view label, const std::string& url);
  Status set_bounds(std::string_view label, double x, double y, double width, double height);
  Status set_visible(std::string_view label, bool on);
  Status close(std::string_view label);
  Status reload(std::string_view label);
  Status set_zoom(std::string_view label, double factor);
  Status evaluate(std::string_view label, const std::string& script, std::function<void(Result<std::string>)> done);
  Status snapshot(std::string_view label, std::function<void(Result<std::string>)> done);
  // Drops the tabs of a window that is going away.
  void close_children_of(std::string_view parent);

 private:
  struct Tab;
  Result<Tab*> find(std::string_view label);
  WebKitWebContext* context();

  fs::path data_dir_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Tab>> tabs_;
};

}  // namespace velquin::platform
