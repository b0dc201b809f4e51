/*
 * Carries out window operations on a GtkWindow with a WebKit view: state, geometry, icon, dragging
 * and a popup edit menu. GTK counts in logical pixels, so physical positions and sizes are
 * multiplied by the scale factor on the way out and divided on the way in. Setters pass requests
 * to the window system, which answers later; the note_ methods take in those reports and must be
 * fed from the window's events. The size last asked for and its retry count link set_size(), the
 * configure reports and the size getters.
 */
#include "platform/linux/gtk_window.h"

#include <cmath>

namespace velquin::platform {

namespace {

int logical(double v) { return static_cast<int>(std::lround(v)); }

// GDK gives logical pixels: at scale 2 a 1920 by 1080 area becomes 3840 by 2160. A null model
// gives an empty name.
Monitor monitor_of(GdkMonitor* m) {
  int s = gdk_monitor_get_scale_factor(m);
  GdkRectangle geo, work;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  const char* model = gdk_monitor_get_model(m);
  Monitor out;
  out.name = model ? model : "";
  out.position = {std::int64_t{geo.x} * s, std::int64_t{geo.y} * s};
  out.size = {std::int64_t{geo.width} * s, std::int64_t{geo.height} * s};
  out.work_position = {std::int64_t{work.x} * s, std::int64_t{work.y} * s};
  out.work_size = {std::int64_t{work.width} * s, std::int64_t{work.height} * s};
  out.scale_factor = s;
  return out;
}

GdkDevice* pointer_of(GtkWidget* w) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w));
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

const char* editing_command(EditAction a) {
  switch (a) {
    case EditAction::Undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case EditAction::Redo: return WEBKIT_EDITING_COMMAND_REDO;
    case EditAction::Cut: return WEBKIT_EDITING_COMMAND_CUT;
    case EditAction::Copy: return WEBKIT_EDITING_COMMAND_COPY;
    case EditAction::Paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case EditAction::SelectAll: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
  }
  return WEBKIT_EDITING_COMMAND_COPY;
}

constexpr const char* kMenuView = "velquin-edit-view";
constexpr const char* kItemAction = "velquin-edit-action";

void on_edit_item(GtkMenuItem* item, gpointer) {
  GtkWidget* menu = gtk_widget_get_parent(GTK_WIDGET(item));
  auto* view = static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(menu), kMenuView));
  // The action is stored plus one, so that an enumerator of value 0 differs from missing data,
  // which reads as null and gives -1 here.
  int action = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kItemAction)) - 1;
  if (!view || action < 0) return;
  webkit_web_view_execute_editing_command(view, editing_command(static_cast<EditAction>(action)));
}

gboolean destroy_later(gpointer menu) {
  gtk_widget_destroy(GTK_WIDGET(menu));
  return G_SOURCE_REMOVE;
}

// The chosen item is activated only after the menu has closed, so the menu must outlive this.
void on_menu_closed(GtkMenuShell* menu, gpointer) { g_idle_add(destroy_later, menu); }

GtkWidget* edit_item(const EditMenuEntry& e) {
  if (!e.action) return gtk_separator_menu_item_new();
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(mnemonic_label(e.label).c_str());
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
  // This only draws the shortcut beside the label; it binds no key.
  if (e.key && GTK_IS_ACCEL_LABEL(child)) {
    char name[2] = {static_cast<char>(g_ascii_tolower(e.key)), 0};
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), gdk_keyval_from_name(name), GDK_CONTROL_MASK);
  }
  g_object_set_data(G_OBJECT(item), kItemAction, GINT_TO_POINTER(static_cast<int>(*e.action) + 1));
  g_signal_connect(item, "activate", G_CALLBACK(on_edit_item), nullptr);
  return item;
}

}  // namespace

// Turns labels that mark the access key with & into GTK's form, which marks it with an underscore.
// &Undo gives _Undo, && gives a single &, and a literal underscore is doubled so that GTK shows
// it. An & at the very end has nothing to mark and is kept.
std::string mnemonic_label(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    if (c == '_') {
      out += "__";
    } else if (c == '&' && i + 1 < label.size()) {
      ++i;
      if (label[i] == '&') out += '&';
      else if (label[i] == '_') out += "__";
      else out += '_', out += label[i];
    } else {
      out += c;
    }
  }
  return out;
}

// resizable_ is read in the initializer list, before the body makes the GTK window resizable. From
// then on the member holds the wanted setting, and GTK's own flag no longer tells it.
GtkNativeWindow::GtkNativeWindow(GtkWidget* window, WebKitWebView* view, int min_width, int min_height)
    : window_(window), view_(view), resizable_(gtk_window_get_resizable(GTK_WINDOW(window)) != FALSE),
      min_width_(min_width), min_height_(min_height) {
  // Fixed sizes are held by the size hints alone: GTK's own fixed windows take the larger of
  // their first size and the one asked for, and never shrink.
  gtk_window_set_resizable(gtk(), TRUE);
  apply_size_hints();
}

void GtkNativeWindow::note_state(GdkWindowState state) {
  fullscreen_ = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  maximized_ = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  minimized_ = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

// The functions can be set only once a GdkWindow exists, so settings made earlier take effect
// here.
void GtkNativeWindow::note_realized() { apply_functions(); }

// GTK drops a size asked for while the window manager still answers an earlier request (the
// window then keeps its old size, raised to the new minimum): ask again a few times.
void GtkNativeWindow::note_configured(int width, int height) {
  if (resize_retries_ <= 0) return;
  // After set_size(800, 600) three retries are left. A report of 640 by 480 asks again and leaves
  // two; a matching one, or a maximized or fullscreen window, ends the retries. At zero, reports
  // are ignored, so a later resize by the user stands.
  if ((width == width_ && height == height_) || maximized_ || fullscreen_) {
    resize_retries_ = 0;
    return;
  }
  --resize_retries_;
  gtk_window_resize(gtk(), width_, height_);
}

void GtkNativeWindow::apply_functions() {
  if (!gdk()) return;
  // The window manager reads the allowed functions from the window's hints; with GDK_FUNC_ALL
  // the other bits name the functions taken away.
  int taken = (maximizable_ ? 0 : GDK_FUNC_MAXIMIZE) | (resizable_ ? 0 : GDK_FUNC_RESIZE);
  // For a window that may be maximized but not resized this is GDK_FUNC_ALL with GDK_FUNC_RESIZE,
  // meaning everything except resizing.
  gdk_window_set_functions(gdk(), static_cast<GdkWMFunction>(taken ? (GDK_FUNC_ALL | taken) : GDK_FUNC_ALL));
}

// A window that is not resizable has a minimum and a maximum equal to the size last asked for.
void GtkNativeWindow::apply_size_hints() {
  GdkGeometry g{};
  g.min_width = min_width_;
  g.min_height = min_height_;
  auto flags = GDK_HINT_MIN_SIZE;
  if (!resizable_) {
    int w = width_, h = height_;
    // With no positive size asked for yet, the present size is the one held fixed. min_width_ and
    // min_height_ are left alone, so they apply again once resizing is allowed.
    if (w <= 0 || h <= 0) gtk_window_get_size(gtk(), &w, &h);
    g.min_width = g.max_width = w;
    g.min_height = g.max_height = h;
    flags = static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE);
  }
  gtk_window_set_geometry_hints(gtk(), nullptr, &g, flags);
}

std::string GtkNativeWindow::title() {
  const char* t = gtk_window_get_title(gtk());
  return t ? t : "";
}
Result<bool> GtkNativeWindow::is_visible() { return gtk_widget_get_visible(window_) != FALSE; }
Result<bool> GtkNativeWindow::is_focused() { return gtk_window_is_active(gtk()) != FALSE; }
// These three answer from the last state report, so right after maximize() or minimize() they can
// still give the earlier state.
Result<bool> GtkNativeWindow::is_maximized() { return maximized_; }
Result<bool> GtkNativeWindow::is_minimized() { return minimized_; }
Result<bool> GtkNativeWindow::is_fullscreen() { return fullscreen_; }
Result<bool> GtkNativeWindow::is_resizable() { return resizable_; }
Result<bool> GtkNativeWindow::is_maximizable() { return maximizable_; }
Result<bool> GtkNativeWindow::is_decorated() { return gtk_window_get_decorated(gtk()) != FALSE; }
Result<double> GtkNativeWindow::scale_factor() { return static_cast<double>(scale()); }

// The origin is that of the content, without the window manager's frame. Before the window is
// realized there is no GdkWindow, and the position GTK knows is used.
Result<PhysicalPosition> GtkNativeWindow::inner_position() {
  int x = 0, y = 0;
  if (gdk()) gdk_window_get_origin(gdk(), &x, &y);
  else gtk_window_get_position(gtk(), &x, &y);
  return PhysicalPosition{std::int64_t{x} * scale(), std::int64_t{y} * scale()};
}

Result<PhysicalPosition> GtkNativeWindow::outer_position() {
  if (!gdk()) {
    int x = 0, y = 0;
    gtk_window_get_position(gtk(), &x, &y);
    return PhysicalPosition{std::int64_t{x} * scale(), std::int64_t{y} * scale()};
  }
  GdkRectangle r;
  gdk_window_get_frame_extents(gdk(), &r);
  return PhysicalPosition{std::int64_t{r.x} * scale(), std::int64_t{r.y} * scale()};
}

bool GtkNativeWindow::resize_pending() const { return resize_retries_ > 0 && !maximized_ && !fullscreen_; }

// A size asked for counts from the moment it is asked, as callers expect of a window; the window
// system gives it a little later.
Result<PhysicalSize> GtkNativeWindow::inner_size() {
  int w = 0, h = 0;
  gtk_window_get_size(gtk(), &w, &h);
  if (resize_pending()) w = width_, h = height_;
  return PhysicalSize{std::int64_t{w} * scale(), std::int64_t{h} * scale()};
}

Result<PhysicalSize> GtkNativeWindow::outer_size() {
  if (!gdk()) return inner_size();
  GdkRectangle r;
  gdk_window_get_frame_extents(gdk(), &r);
  // The frame still has the old size, so the difference is added: an 810 by 640 frame around 800
  // by 600, with 1000 by 700 asked for, gives 1010 by 740.
  if (resize_pending()) {
    int w = 0, h = 0;
    gtk_window_get_size(gtk(), &w, &h);
    r.width += width_ - w;
    r.height += height_ - h;
  }
  return PhysicalSize{std::int64_t{r.width} * scale(), std::int64_t{r.height} * scale()};
}

Result<std::optional<Monitor>> GtkNativeWindow::current_monitor() {
  if (!gdk()) return std::optional<Monitor>();
  GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk());
  if (!m) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(m));
}

Result<std::optional<Monitor>> GtkNativeWindow::primary_monitor() {
  GdkMonitor* m = gdk_display_get_primary_monitor(gtk_widget_get_display(window_));
  if (!m) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(m));
}

Status GtkNativeWindow::set_resizable(bool on) {
  resizable_ = on;
  apply_size_hints();
  apply_functions();
  return {};
}

Status GtkNativeWindow::set_maximizable(bool on) {
  maximizable_ = on;
  apply_functions();
  return {};
}

Status GtkNativeWindow::set_min_size(double width, double height) {
  min_width_ = logical(width);
  min_height_ = logical(height);
  apply_size_hints();
  return {};
}

Status GtkNativeWindow::set_size(double width, double height) {
  width_ = logical(width);
  height_ = logical(height);
  resize_retries_ = 3;
  gtk_window_set_default_size(gtk(), width_, height_);
  gtk_window_resize(gtk(), width_, height_);
  // A fixed window's hints still pin the former size, so they are renewed from the new one.
  apply_size_hints();
  return {};
}

Status GtkNativeWindow::set_position(double x, double y) {
  gtk_window_move(gtk(), logical(x), logical(y));
  return {};
}

Status GtkNativeWindow::set_physical_position(PhysicalPosition p) {
  // The casts cut toward zero: at scale 2, 201 becomes 100.
  gtk_window_move(gtk(), static_cast<int>(p.x / scale()), static_cast<int>(p.y / scale()));
  return {};
}

Status GtkNativeWindow::center() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  // The choice falls from the window's own monitor, or the primary one before it is realized, to
  // the first listed; with none at all GTK is left to center the window.
  GdkMonitor* m = gdk() ? gdk_display_get_monitor_at_window(display, gdk()) : gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) {
    gtk_window_set_position(gtk(), GTK_WIN_POS_CENTER);
    return {};
  }
  GdkRectangle work;
  gdk_monitor_get_workarea(m, &work);
  int w = 0, h = 0;
  gtk_window_get_size(gtk(), &w, &h);
  // An 800 by 600 window in a 1920 by 1050 work area at (0, 30) goes to (560, 255). The max keeps
  // a window larger than the area at its top left corner, not above or left of it.
  gtk_window_move(gtk(), work.x + std::max(0, (work.width - w) / 2), work.y + std::max(0, (work.height - h) / 2));
  return {};
}

Status GtkNativeWindow::maximize() {
  gtk_window_maximize(gtk());
  return {};
}
Status GtkNativeWindow::unmaximize() {
  gtk_window_unmaximize(gtk());
  return {};
}
Status GtkNativeWindow::minimize() {
  gtk_window_iconify(gtk());
  return {};
}
Status GtkNativeWindow::unminimize() {
  gtk_window_deiconify(gtk());
  return {};
}
Status GtkNativeWindow::show() {
  gtk_widget_show(window_);
  return {};
}
Status GtkNativeWindow::hide() {
  gtk_widget_hide(window_);
  return {};
}
Status GtkNativeWindow::focus() {
  gtk_window_present(gtk());
  return {};
}
Status GtkNativeWindow::set_fullscreen(bool on) {
  if (on) gtk_window_fullscreen(gtk());
  else gtk_window_unfullscreen(gtk());
  return {};
}
Status GtkNativeWindow::close() {
  gtk_window_close(gtk());
  return {};
}

Status GtkNativeWindow::start_dragging() {
  GdkDevice* pointer = pointer_of(window_);
  if (!gdk() || !gtk_widget_get_visible(window_) || !pointer) return fail("the window is not shown");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The press came through the page, so no toolkit event is current: the window manager moves
  // the window for as long as the first button stays down.
  gtk_window_begin_move_drag(gtk(), 1, x, y, gtk_get_current_event_time());
  return {};
}

Status GtkNativeWindow::set_icon(const RgbaImage& image) {
  // Four bytes per pixel without row padding: the pixbuf below reads by this layout, and a short
  // buffer would be read past its end.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return fail("the icon image has no pixels of its size");
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
  g_bytes_unref(bytes);
  // X refuses an icon property of a full 1024-pixel image; window managers pick from these.
  GList* icons = nullptr;
  for (int side : {256, 128, 64, 48, 32, 16}) {
    int longer = std::max(image.width, image.height);
    if (side > longer) continue;
    // The longer side becomes the target and the other follows: 100 by 40 at 64 gives 64 by 25.
    // Integer division could reach 0 for a very thin image, hence the minimum of 1.
    int w = std::max(1, image.width * side / longer), h = std::max(1, image.height * side / longer);
    icons = g_list_append(icons, gdk_pixbuf_scale_simple(pixbuf, w, h, GDK_INTERP_BILINEAR));
  }
  // An image under 16 pixels gets no scaled copy and is used as it is. The extra reference is the
  // one the list gives up below.
  if (!icons) icons = g_list_append(icons, g_object_ref(pixbuf));
  gtk_window_set_icon_list(gtk(), icons);
  g_list_free_full(icons, g_object_unref);
  g_object_unref(pixbuf);
  return {};
}

Status GtkNativeWindow::popup_edit_menu(std::span<const EditMenuEntry> entries) {
  GdkDevice* pointer = pointer_of(window_);
  if (!gdk() || !gtk_widget_get_visible(window_) || !pointer) return fail("the window is not shown");
  GtkWidget* menu = gtk_menu_new();
  // The menu holds a reference to the view until it is destroyed, so the item handler can still
  // use the view after the menu has closed.
  g_object_set_data_full(G_OBJECT(menu), kMenuView, g_object_ref(view_), g_object_unref);
  for (const auto& e : entries) {
    GtkWidget* item = edit_item(e);
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_menu_attach_to_widget(GTK_MENU(menu), window_, nullptr);
  g_signal_connect(menu, "deactivate", G_CALLBACK(on_menu_closed), nullptr);
  int x = 0, y = 0;
  gdk_window_get_device_position(gdk(), pointer, &x, &y, nullptr);
  GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu), gdk(), &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  // A popup that could not grab the pointer stays hidden. The user cannot close it, so it is
  // destroyed here and not left to the deactivate handler.
  if (!gtk_widget_get_visible(menu)) {
    gtk_widget_destroy(menu);
    return fail("the edit menu could not be shown: the pointer is held by another program");
  }
  return {};
}

}  // namespace velquin::platform
