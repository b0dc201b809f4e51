/*
 * Keeps a labelled set of WebKit views, each laid over a window's overlay at bounds the caller
 * sets. The bounds travel as data on the widget: they are stored there, and the overlay's position
 * signal reads them back at each allocation. Page signals reach the caller through the callbacks
 * in the tab's spec, whose address is the signal data, so handlers are disconnected before a tab
 * is freed. Scripts and snapshots finish later, through a heap record that carries the caller's
 * callback. All tabs share one web context, made when the first is added.
 */
#include "platform/linux/browser_tabs.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace velquin::platform {

// Held by pointer in the map, because the signal handlers keep the address of `spec`: it must not
// move while they are connected. `view` is a counted reference of our own.
struct BrowserTabs::Tab {
  ChildWebViewSpec spec;
  WebKitWebView* view = nullptr;
};

namespace {

constexpr const char* kBoundsKey = "velquin-tab-bounds";
constexpr const char* kPlacingKey = "velquin-places-tabs";

// Window pixels, within what a window can hold.
int logical(double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1e6))); }

// The overlay would give a tab its natural size, which for a web view is the size of the page it
// shows: a view made smaller would keep the height its page had. Each tab takes exactly its
// bounds instead, within the window.
gboolean on_child_position(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* allocation, gpointer) {
  const auto* bounds = static_cast<const GdkRectangle*>(g_object_get_data(G_OBJECT(child), kBoundsKey));
  // FALSE leaves a child without stored bounds to the overlay's default placement.
  if (!bounds) return FALSE;
  int width = std::max(1, gtk_widget_get_allocated_width(GTK_WIDGET(overlay)));
  int height = std::max(1, gtk_widget_get_allocated_height(GTK_WIDGET(overlay)));
  // Keeping x at most width - 1 leaves at least one pixel, so the upper limit of the clamps below
  // is never under 1. In an 800 wide overlay, x 700 with width 300 gives width 100, and x 900
  // gives x 799 with width 1.
  allocation->x = std::min(bounds->x, width - 1);
  allocation->y = std::min(bounds->y, height - 1);
  allocation->width = std::clamp(bounds->width, 1, width - allocation->x);
  allocation->height = std::clamp(bounds->height, 1, height - allocation->y);
  return TRUE;
}

// Records the bounds on the widget and asks for a new layout; a negative position becomes 0 and a
// size of 0 becomes 1. The widget owns the record, and g_free releases it when new bounds replace
// it or the widget goes. Before the view is in an overlay there is no parent, so the bounds just
// wait for the first allocation.
void place(GtkWidget* w, double x, double y, double width, double height) {
  auto* bounds = g_new(GdkRectangle, 1);
  *bounds = {logical(x), logical(y), std::max(1, logical(width)), std::max(1, logical(height))};
  g_object_set_data_full(G_OBJECT(w), kBoundsKey, bounds, g_free);
  if (GtkWidget* overlay = gtk_widget_get_parent(w)) gtk_widget_queue_allocate(overlay);
}

void place_tabs_of(GtkOverlay* overlay) {
  // One handler serves all tabs of an overlay; the mark keeps a second tab in the same window from
  // connecting it again.
  if (g_object_get_data(G_OBJECT(overlay), kPlacingKey)) return;
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
  g_object_set_data(G_OBJECT(overlay), kPlacingKey, GINT_TO_POINTER(1));
}

std::string uri_of(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

// Carries the callback through the C interface's untyped pointer. The finishing function takes it
// into a unique_ptr, so it is freed on every return path.
struct Pending {
  std::function<void(Result<std::string>)> done;
};

// Takes ownership of the error: the message is copied before the error is freed.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) return pending->done(fail(take_error(error)));
  char* json = jsc_value_to_json(value, 0);
  // The result is JSON text, so a script yielding the string abc delivers it with its quotes. When
  // no JSON text comes back, null is delivered.
  std::string text = json ? json : "null";
  g_free(json);
  g_object_unref(value);
  pending->done(std::move(text));
}

// Cairo hands over the image in pieces; the string collects them as raw bytes, zeros included.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) return pending->done(fail(take_error(error)));
  std::string png;
  cairo_status_t st = cairo_surface_write_to_png_stream(surface, append_png, &png);
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) return pending->done(fail(cairo_status_to_string(st)));
  pending->done(std::move(png));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto& spec = *static_cast<ChildWebViewSpec*>(data);
  // Other decisions, such as those on responses, are left to WebKit's default; they are also not
  // of the navigation type the cast below needs.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string address = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The address is only reported; the request itself is always dropped, so opening it somewhere
    // is up to the callback.
    if (spec.on_new_window) spec.on_new_window(address);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Without a navigation_allowed callback no address is refused here.
  if (spec.navigation_allowed && !spec.navigation_allowed(address)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// A page never gets a window of its own.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& spec = *static_cast<ChildWebViewSpec*>(data);
  if (!spec.on_page_load) return;
  // The flag is true at the start and false at the end; redirects and commits in between are not
  // reported.
  if (event == WEBKIT_LOAD_STARTED) spec.on_page_load(uri_of(view), true);
  else if (event == WEBKIT_LOAD_FINISHED) spec.on_page_load(uri_of(view), false);
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto& spec = *static_cast<ChildWebViewSpec*>(data);
  const char* title = webkit_web_view_get_title(view);
  if (spec.on_title) spec.on_title(title ? title : "");
}

}  // namespace

BrowserTabs::BrowserTabs(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

BrowserTabs::~BrowserTabs() {
  for (auto& [label, tab] : tabs_) {
    // The overlay may still hold the view after our reference is dropped, and a later signal would
    // then reach a freed spec.
    g_signal_handlers_disconnect_by_data(tab->view, &tab->spec);
    g_object_unref(tab->view);
  }
  if (context_) g_object_unref(context_);
}

// Built on first use and shared by every tab, so they have cookies and cache in common. The
// context holds its own reference to the manager, hence the unref.
WebKitWebContext* BrowserTabs::context() {
  if (context_) return context_;
  std::string data = (data_dir_ / "data").string(), cache = (data_dir_ / "cache").string();
  auto* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                  cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context_;
}

Result<BrowserTabs::Tab*> BrowserTabs::find(std::string_view label) {
  auto it = tabs_.find(std::string(label));
  if (it == tabs_.end()) return fail(fmt::format("web view {} not found", label));
  return it->second.get();
}

Status BrowserTabs::add(ChildWebViewSpec spec, GtkOverlay* overlay) {
  if (tabs_.contains(spec.label)) return fail(fmt::format("a web view labelled {} already exists", spec.label));
  auto tab = std::make_unique<Tab>();
  // The spec gets its final address before any signal is given a pointer to it; moving the
  // unique_ptr into the map later does not change that address.
  tab->spec = std::move(spec);
  // A content manager of its own: no script message handler, so no bridge.
  auto* content = webkit_user_content_manager_new();
  if (tab->spec.init_script) {
    auto* script = webkit_user_script_new(tab->spec.init_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(), "user-content-manager", content, nullptr));
  g_object_unref(content);
  // Turns the floating reference into one of our own, which keeps the view alive apart from its
  // container until it is closed.
  g_object_ref_sink(view);
  if (tab->spec.user_agent) webkit_settings_set_user_agent(webkit_web_view_get_settings(view), tab->spec.user_agent->c_str());
  tab->view = view;
  gpointer data = &tab->spec;
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), data);
  g_signal_connect(view, "create", G_CALLBACK(on_create), data);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), data);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), data);
  // The bounds and the position handler are in place before the view joins the overlay, so its
  // first allocation already uses them.
  place(GTK_WIDGET(view), tab->spec.x, tab->spec.y, tab->spec.width, tab->spec.height);
  place_tabs_of(overlay);
  gtk_overlay_add_overlay(overlay, GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  // Loading comes after the handlers are connected, so the first navigation passes through them
  // too.
  webkit_web_view_load_uri(view, tab->spec.url.c_str());
  tabs_[tab->spec.label] = std::move(tab);
  return {};
}

Status BrowserTabs::navigate(std::string_view label, const std::string& url) {
  auto* tab = VQ_TRY(find(label));
  webkit_web_view_load_uri(tab->view, url.c_str());
  return {};
}

Status BrowserTabs::set_bounds(std::string_view label, double x, double y, double width, double height) {
  auto* tab = VQ_TRY(find(label));
  place(GTK_WIDGET(tab->view), x, y, width, height);
  return {};
}

Status BrowserTabs::set_visible(std::string_view label, bool on) {
  auto* tab = VQ_TRY(find(label));
  if (on) gtk_widget_show(GTK_WIDGET(tab->view));
  else gtk_widget_hide(GTK_WIDGET(tab->view));
  return {};
}

Status BrowserTabs::close(std::string_view label) {
  auto it = tabs_.find(std::string(label));
  if (it == tabs_.end()) return fail(fmt::format("web view {} not found", label));
  // The tab leaves the map first but lives to the end of this function, so the spec is still there
  // for the disconnect. Destroying the widget takes it out of the overlay, and the last step drops
  // our own reference.
  auto tab = std::move(it->second);
  tabs_.erase(it);
  g_signal_handlers_disconnect_by_data(tab->view, &tab->spec);
  gtk_widget_destroy(GTK_WIDGET(tab->view));
  g_object_unref(tab->view);
  return {};
}

Status BrowserTabs::reload(std::string_view label) {
  auto* tab = VQ_TRY(find(label));
  webkit_web_view_reload(tab->view);
  return {};
}

Status BrowserTabs::set_zoom(std::string_view label, double factor) {
  auto* tab = VQ_TRY(find(label));
  webkit_web_view_set_zoom_level(tab->view, factor);
  return {};
}

// Success means only that the script was handed to the view; its result or error reaches `done`
// later. For an unknown label the error is returned and `done` is not called.
Status BrowserTabs::evaluate(std::string_view label, const std::string& script,
                             std::function<void(Result<std::string>)> done) {
  auto* tab = VQ_TRY(find(label));
  webkit_web_view_evaluate_javascript(tab->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, on_evaluated, new Pending{std::move(done)});
  return {};
}

// Reports in the same two ways as evaluate; on success `done` gets the bytes of a PNG of the
// visible region.
Status BrowserTabs::snapshot(std::string_view label, std::function<void(Result<std::string>)> done) {
  auto* tab = VQ_TRY(find(label));
  webkit_web_view_get_snapshot(tab->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, new Pending{std::move(done)});
  return {};
}

void BrowserTabs::close_children_of(std::string_view parent) {
  // The labels are copied first because close erases from the map, which would invalidate the
  // iterator of a loop over it.
  std::vector<std::string> labels;
  for (auto& [label, tab] : tabs_)
    if (tab->spec.parent == parent) labels.push_back(label);
  for (const auto& label : labels) (void)close(label);
}

}  // namespace velquin::platform
