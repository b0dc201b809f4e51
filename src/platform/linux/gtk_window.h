// Internal to the desktop host: one GTK window with its web view behind the NativeWindow face.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/platform.h"

namespace velquin::platform {

class GtkNativeWindow final : public NativeWindow {
 public:
  GtkNativeWindow(GtkWidget* window, WebKitWebView* view, int min_width, int min_height);

  // Keeps the states the window manager reports; GTK answers some of them only through this.
  void note_state(GdkWindowState state);
  void note_realized();
  // A size the window system gave the window (logical pixels).
  void note_configured(int width, int height);

  std::string title() override;
  Result<bool> is_visible() override;
  Result<bool> is_focused() override;
  Result<bool> is_maximized() override;
  Result<bool> is_minimized() override;
  Result<bool> is_fullscreen() override;
  Result<bool> is_resizable() override;
  Result<bool> is_maximizable() override;
  Result<bool> is_decorated() override;
  Result<double> scale_factor() override;
  Result<PhysicalPosition> inner_position() override;
  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalSize> outer_size() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<std::optional<Monitor>> primary_monitor() override;

  Status set_resizable(bool on) override;
  Status set_maximizable(bool on) override;
  Status set_min_size(double width, double height) override;
  Status set_size(double width, double height) override;
  Status set_position(double x, double y) override;
  Status set_physical_position(PhysicalPosition p) override;
  Status center() override;
  Status maximize() override;
  Status unmaximize() override;
  Status minimize() override;
  Status unminimize() override;
  Status show() override;
  Status hide() override;
  Status focus() override;
  Status set_fullscreen(bool on) override;
  Status close() override;
  Status start_dragging() override;
  Status set_icon(const RgbaImage& image) override;
  Status popup_edit_menu(std::span<const EditMenuEntry> entries) override;

 private:
  GtkWindow* gtk() const { return GTK_WINDOW(window_); }
  GdkWindow* gdk() const { return gtk_widget_get_window(window_); }
  int scale() const { return gtk_widget_get_scale_factor(window_); }
  void apply_functions();
  void apply_size_hints();
  bool resize_pending() const;

  GtkWidget* window_;
  WebKitWebView* view_;
  bool fullscreen_ = false;
  bool maximized_ = false;
  bool minimized_ = false;
  bool maximizable_ = true;
  bool resizable_ = true;
  int min_width_, min_height_;
  int width_ = 0, height_ = 0;  // the size last asked for; 0 until then
  int resize_retries_ = 0;      // while the window system has not given that size
};

}  // namespace velquin::platform
