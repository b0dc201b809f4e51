// The desktop host: GTK windows with WebKitGTK views showing the embedded front end through the
// "velquin" URI scheme. Commands arrive through a reply-capable script message handler that only
// the application's own views have; events are delivered by calling the page's dispatch function.
#include <gtk/gtk.h>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "app_framework/app_framework.h"
#include "platform/platform.h"
#include "platform/app_windows/app_windows.h"
#include "platform/desktop/desktop.h"
#include "platform/linux/browser_tabs.h"
#include "platform/linux/tray_shortcuts.h"
#include "platform/linux/file_chooser.h"
#include "platform/linux/gtk_window.h"
#include "platform/linux/tray_host.h"
#include "platform/linux/window_state.h"

namespace velquin::platform {

using app_framework::AppContext;
using app_framework::resolve_asset;
using app_framework::StateRegistry;
using app_framework::Plugin;
using app_framework::HostOptions;
using app_framework::HostBase;
using app_framework::HostHandlers;
using app_framework::bridge_reply_text;
using app_framework::desktop_host_script;
using app_framework::WindowConfig;


namespace {

constexpr const char* kScheme = "velquin";
constexpr const char* kOrigin = "velquin://localhost";
// A move or resize is kept once the window has been still this long.
constexpr guint kWindowStateDelayMs = 500;

struct MainTask {
  std::function<void()> fn;
};

gboolean run_main_task(gpointer data) {
  auto* task = static_cast<MainTask*>(data);
  try {
    task->fn();
  } catch (const std::exception& e) {
    log_error("main-thread task failed: {}", e.what());
  }
  return G_SOURCE_REMOVE;
}

void free_main_task(gpointer data) { delete static_cast<MainTask*>(data); }

class DesktopHost final : public HostBase, public AppWindows {
 public:
  DesktopHost(AppContext ctx, StateRegistry& states, std::vector<std::unique_ptr<Plugin>>& plugins,
              HostHandlers handlers, Runtime& runtime)
      : HostBase(std::move(ctx), states, plugins, std::move(handlers), runtime) {}

  Status init() {
    if (!gtk_init_check(nullptr, nullptr))
      return fail("no display to open the window on (start with --browser to serve the application instead)");
    web_context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context_, kScheme, &DesktopHost::on_scheme_request, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    auto key = random_bytes(32);
    if (!key) return fail(fmt::format("no key for the command bridge: {}", key.error().message));
    caller_key_ = hex_encode(*key);
    host_script_ = desktop_host_script(caller_key_);
    load_test_script();
    draw_without_gl_when_no_gpu();
    choosers_ = std::make_unique<FileChoosers>([this](std::function<void()> fn) { post_main(std::move(fn)); });
    tray_watch_ = std::make_unique<TrayHostWatch>();
    window_state_file_ = window_state_path(context().identifier);
    main_thread_ = std::this_thread::get_id();
    tabs_ = std::make_unique<BrowserTabs>(fs::path(g_get_user_data_dir()) / context().identifier / "browser-tabs");
    for (const auto& w : context().windows) create_window(w);
    return {};
  }

  // Shell ---------------------------------------------------------------------------------------

  void emit(std::string_view event, const Json& payload) override {
    post_main([this, name = std::string(event), script = dispatch_script(event, payload)] {
      for (auto& [label, win] : windows_) dispatch(label, win, name, script);
    });
  }

  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    post_main([this, label = std::string(label), name = std::string(event), script = dispatch_script(event, payload)] {
      // A window closed since the event was sent hears nothing of it.
      if (auto it = windows_.find(label); it != windows_.end()) dispatch(label, it->second, name, script);
    });
  }

  void post_main(std::function<void()> fn) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_main_task, new MainTask{std::move(fn)}, free_main_task);
  }

  void request_exit(int code) override {
    post_main([this, code] {
      exit_code_ = code;
      // An open dialog holds a nested loop, which would keep the event loop from stopping.
      choosers_->close();
      gtk_main_quit();
    });
  }

  bool has_window(std::string_view label) override { return windows_.contains(std::string(label)); }

  Result<bool> window_is_visible(std::string_view label) override {
    auto* w = VQ_TRY(find(label));
    return gtk_widget_get_visible(w->window) != FALSE;
  }
  Status window_show(std::string_view label) override {
    auto* w = VQ_TRY(find(label));
    gtk_widget_show(w->window);
    return {};
  }
  Status window_hide(std::string_view label) override {
    auto* w = VQ_TRY(find(label));
    gtk_widget_hide(w->window);
    return {};
  }
  Status window_focus(std::string_view label) override {
    auto* w = VQ_TRY(find(label));
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
  }
  Result<bool> window_is_fullscreen(std::string_view label) override {
    auto* w = VQ_TRY(find(label));
    return w->native->is_fullscreen();
  }
  Status window_set_fullscreen(std::string_view label, bool on) override {
    auto* w = VQ_TRY(find(label));
    if (on) gtk_window_fullscreen(GTK_WINDOW(w->window));
    else gtk_window_unfullscreen(GTK_WINDOW(w->window));
    return {};
  }
  Result<NativeWindow*> native_window(std::string_view label) override {
    auto* w = VQ_TRY(find(label));
    return w->native.get();
  }
  std::vector<std::string> window_labels() override {
    std::vector<std::string> out;
    for (auto& [label, w] : windows_) out.push_back(label);
    return out;
  }
  Status open_url(std::string_view url) override { return open_url_with_desktop(url, runtime()); }

  // Desktop integration ---------------------------------------------------------------------------

  bool tray_exists(std::string_view id) override { return desktop().tray_exists(id); }
  Status tray_create(TraySpec spec) override { return desktop().tray_create(std::move(spec)); }
  Status tray_set_menu(std::string_view id, std::vector<MenuEntry> menu) override {
    return desktop().tray_set_menu(id, std::move(menu));
  }
  bool tray_remove(std::string_view id) override { return desktop().tray_remove(id); }
  bool tray_host_present() override { return !tray_watch_ || tray_watch_->present().value_or(true); }
  Status shortcut_register(std::string_view accelerator, std::function<void()> on_press) override {
    return desktop().shortcut_register(accelerator, std::move(on_press));
  }
  Status shortcuts_unregister_all() override { return desktop().shortcuts_unregister_all(); }

  Result<std::optional<fs::path>> choose_path(const ChooserRequest& request) override {
    return choosers_->choose(request);
  }

  // Child web views ------------------------------------------------------------------------------

  Status window_create(WindowSpec spec) override {
    if (windows_.contains(spec.label)) return fail(fmt::format("window {} exists", spec.label));
    WindowConfig cfg;
    cfg.label = spec.label;
    cfg.title = spec.title;
    cfg.page = spec.page;
    cfg.width = static_cast<int>(spec.width);
    cfg.height = static_cast<int>(spec.height);
    cfg.min_width = static_cast<int>(spec.min_width);
    cfg.min_height = static_cast<int>(spec.min_height);
    cfg.visible = true;
    Window& w = create_window(cfg);
    w.frame_origins = std::move(spec.frame_origins);
    w.on_event = std::move(spec.on_event);
    return {};
  }
  Status window_set_title(std::string_view label, const std::string& title) override {
    Window* w = VQ_TRY(find(label));
    gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
    return {};
  }
  Status window_load_page(std::string_view label, const std::string& page) override {
    Window* w = VQ_TRY(find(label));
    std::string uri = fmt::format("{}/{}", kOrigin, page);
    webkit_web_view_load_uri(w->view, uri.c_str());
    return {};
  }

  bool has_child_webviews() override { return true; }
  bool child_webview_exists(std::string_view label) override {
    return on_main([&]() -> Result<bool> { return tabs_->exists(label); }).value_or(false);
  }
  Status child_webview_add(ChildWebViewSpec spec) override {
    return on_main([&]() -> Status {
      auto* w = VQ_TRY(find(spec.parent));
      return tabs_->add(std::move(spec), GTK_OVERLAY(w->overlay));
    });
  }
  Status child_webview_navigate(std::string_view label, const std::string& url) override {
    return on_main([&] { return tabs_->navigate(label, url); });
  }
  Status child_webview_set_bounds(std::string_view label, double x, double y, double w, double h) override {
    return on_main([&] { return tabs_->set_bounds(label, x, y, w, h); });
  }
  Status child_webview_set_visible(std::string_view label, bool on) override {
    return on_main([&] { return tabs_->set_visible(label, on); });
  }
  Status child_webview_close(std::string_view label) override {
    return on_main([&] { return tabs_->close(label); });
  }
  Status child_webview_reload(std::string_view label) override {
    return on_main([&] { return tabs_->reload(label); });
  }
  Status child_webview_set_zoom(std::string_view label, double factor) override {
    return on_main([&] { return tabs_->set_zoom(label, factor); });
  }
  Status child_webview_evaluate(std::string_view label, const std::string& script,
                                std::function<void(Result<std::string>)> done) override {
    return on_main([&] { return tabs_->evaluate(label, script, std::move(done)); });
  }
  Status child_webview_snapshot(std::string_view label, std::function<void(Result<std::string>)> done) override {
    return on_main([&] { return tabs_->snapshot(label, std::move(done)); });
  }

  int run_loop() override {
    post_main([this] {
      if (auto st = start(); !st) {
        log_error("set-up failed: {}", st.error().message);
        exit_code_ = 1;
        gtk_main_quit();
      }
    });
    gtk_main();
    choosers_->close();
    save_window_state();
    return exit_code_;
  }

 private:
  struct Window {
    DesktopHost* host = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    GtkWidget* overlay = nullptr;  // the view, with the window's child web views above it
    WebKitWebView* view = nullptr;
    std::unique_ptr<GtkNativeWindow> native;
    std::vector<std::string> frame_origins;  // loopback pages its frames may show
    std::function<void(const WindowEvent&)> on_event;
    bool frame_call_refused = false;  // logged once
  };

  // The host script writes each call as JSON.stringify({key, cmd, args}): the key, in hex, comes
  // first and needs no escapes. So it is checked before anything of a message is parsed, and a
  // frame's message, whatever its size, costs the main thread no parse.
  bool from_top_page(std::string_view text) const {
    constexpr std::string_view head = R"({"key":")";
    if (!text.starts_with(head) || text.size() < head.size() + caller_key_.size() + 2) return false;
    std::string_view rest = text.substr(head.size() + caller_key_.size());
    return secure_equals(text.substr(head.size(), caller_key_.size()), caller_key_) && rest[0] == '"' &&
           (rest[1] == ',' || rest[1] == '}');
  }

  // ASCII-only JSON is also a valid script literal.
  static std::string dispatch_script(std::string_view event, const Json& payload) {
    return fmt::format("window.__velquinHost&&window.__velquinHost.__dispatch({},{})",
                       Json(std::string(event)).dump(-1, ' ', true, Json::error_handler_t::replace),
                       payload.dump(-1, ' ', true, Json::error_handler_t::replace));
  }

  // Runs an event's script in the window's top page when that page listens for the event.
  void dispatch(const std::string& label, Window& win, const std::string& event, const std::string& script) {
    if (app_framework::app_event_allowed(context(), event, label))
      webkit_web_view_evaluate_javascript(win.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  Result<Window*> find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return fail(fmt::format("window {} not found", label));
    return &it->second;
  }

  Window& create_window(const WindowConfig& cfg) {
    Window& w = windows_[cfg.label];
    w.host = this;
    w.label = cfg.label;
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w.window), cfg.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w.window), cfg.width, cfg.height);
    GdkGeometry geometry{};
    geometry.min_width = cfg.min_width;
    geometry.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(GTK_WINDOW(w.window), cfg.decorations);
    gtk_window_set_resizable(GTK_WINDOW(w.window), cfg.resizable);
    if (cfg.centered) gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
    if (cfg.label == "main") {
      restore_window_state(w);
      add_quit_key(w);
    }

    auto* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "velquin", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::velquin", G_CALLBACK(&DesktopHost::on_message), &w);
    // Only the application's own top page gets the host script and with it the bridge's key.
    const std::string own_pages = std::string(kOrigin) + "/*";
    const char* allow[] = {own_pages.c_str(), nullptr};
    auto* script = webkit_user_script_new(host_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // The settings go in as the view is made: how it draws is chosen then.
    w.view = WEBKIT_WEB_VIEW(settings_ ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                                      content, "settings", settings_, nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                                      content, nullptr));
    g_object_unref(content);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(&DesktopHost::on_decide_policy), &w);
    w.native = std::make_unique<GtkNativeWindow>(w.window, w.view, cfg.min_width, cfg.min_height);
    g_signal_connect(w.window, "realize", G_CALLBACK(&DesktopHost::on_realize), &w);
    g_signal_connect(w.window, "configure-event", G_CALLBACK(&DesktopHost::on_configure), &w);
    if (test_script_) g_signal_connect(w.view, "load-changed", G_CALLBACK(&DesktopHost::on_load_changed), &w);
    w.overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(w.overlay), GTK_WIDGET(w.view));
    gtk_container_add(GTK_CONTAINER(w.window), w.overlay);
    gtk_widget_show(GTK_WIDGET(w.view));
    gtk_widget_show(w.overlay);
    g_signal_connect(w.window, "delete-event", G_CALLBACK(&DesktopHost::on_delete), &w);
    g_signal_connect(w.window, "window-state-event", G_CALLBACK(&DesktopHost::on_window_state), &w);

    std::string uri = fmt::format("{}/{}", kOrigin, cfg.page);
    webkit_web_view_load_uri(w.view, uri.c_str());
    if (cfg.visible) gtk_widget_show(w.window);
    return w;
  }

  static bool shows_own_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(std::string(kOrigin) + "/");
  }

  // Signals --------------------------------------------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<DesktopHost*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = resolve_asset(*self->context().assets, path ? path : "/");
    if (!asset) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    auto* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", self->context().content_security_policy.c_str());
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Answers a script message with the JSON text {ok, value|error}; the page's wrapper parses it.
  static void reply_with(WebKitScriptMessageReply* reply, JSCContext* js, bool ok, const Json& v) {
    std::string text = bridge_reply_text(ok, v);
    JSCValue* answer = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // Only the application's own page may call; a view that went elsewhere gets nothing.
    if (!shows_own_page(w->view)) {
      reply_with(reply, js, false, Json("forbidden"));
      return TRUE;
    }
    std::string text;
    if (jsc_value_is_string(value)) {
      char* chars = jsc_value_to_string(value);
      std::size_t n = chars ? std::strlen(chars) : 0;
      // Room for the reader's padding, so that a long body is not copied once more.
      text.reserve(n + app_framework::kBridgeBodyPadding);
      text.append(chars ? chars : "", n);
      g_free(chars);
    }
    // Every frame of the view reaches this handler; only the host script of the top page knows the key.
    if (!w->host->from_top_page(text)) {
      if (!std::exchange(w->frame_call_refused, true))
        log_warn("a call to the command bridge from a frame of window {} was refused", w->label);
      reply_with(reply, js, false, Json("forbidden"));
      return TRUE;
    }
    // A long chat's save is read as the browser host reads it: its long lists stay texts.
    auto body = app_framework::read_bridge_body(std::move(text));
    if (!body) {
      reply_with(reply, js, false, Json(body.error().message));
      return TRUE;
    }
    Invocation inv;
    inv.name = std::move(body->name);
    inv.args = std::move(body->args);
    inv.arg_texts = std::move(body->arg_texts);
    inv.arg_source = std::move(body->source);
    const char* shown = webkit_web_view_get_uri(w->view);
    inv.caller = Caller{true, w->label, true, shown ? shown : ""};
    auto once = std::make_shared<std::atomic<bool>>(false);
    DesktopHost* host = w->host;
    inv.respond = [host, once, reply, js](bool ok, Json v) {
      if (once->exchange(true)) return;
      host->post_main([reply, js, ok, v = std::move(v)] { reply_with(reply, js, ok, v); });
    };
    host->serve_call(std::move(inv), kOrigin);
    return TRUE;
  }

  // A frame of a window that names the origin; its own page still keeps the bridge to itself.
  static bool allowed_frame_page(const Window& w, std::string_view to) {
    for (const auto& origin : w.frame_origins)
      if (to.starts_with(origin + "/")) return true;
    return false;
  }

  // A link the user pressed in a frame of the page that would open a window: WebKit runs no
  // listener of the page in a frame without scripts (the Inbox's message frame), so such a frame's
  // links open "_blank", and the press is handed to the page to ask about, never opened here.
  static void hand_link_to_page(Window& w, WebKitNavigationAction* action) {
    if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
        !webkit_navigation_action_is_user_gesture(action))
      return;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view to = uri ? std::string_view(uri) : std::string_view();
    if (!to.starts_with("https://") && !to.starts_with("http://") && !to.starts_with("mailto:")) return;
    std::string script = fmt::format("window.__velquinHost&&window.__velquinHost.__dispatch(\"desktop:frame-link\",{})",
                                     Json(std::string(to)).dump(-1, ' ', true, Json::error_handler_t::replace));
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      hand_link_to_page(*static_cast<Window*>(data), webkit_navigation_policy_decision_get_navigation_action(
                                                         WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // The main views keep the application's own page; other addresses open elsewhere. A frame
    // written by the page itself (the sandboxed presentation frame) is about:srcdoc.
    const std::string_view to = uri ? std::string_view(uri) : std::string_view();
    if (to.starts_with(std::string(kOrigin) + "/") || to == "about:blank" || to == "about:srcdoc") return FALSE;
    if (allowed_frame_page(*static_cast<Window*>(data), to)) return FALSE;
    log_info("navigation of an application view away from its page was refused");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    WindowEvent e{w->label, WindowEventKind::CloseRequested};
    w->host->fire_window_event(e);
    if (w->on_event) w->on_event(e);
    if (e.prevent_close) return TRUE;
    w->host->choosers_->cancel_owned_by(w->label);
    w->host->post_main([host = w->host, label = w->label] {
      host->tabs_->close_children_of(label);
      auto node = host->windows_.extract(label);
      if (node.empty()) return;
      WindowEvent destroyed{label, WindowEventKind::Destroyed};
      host->fire_window_event(destroyed);
      if (node.mapped().on_event) node.mapped().on_event(destroyed);
    });
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<Window*>(data)->native->note_state(event->new_window_state);
    static_cast<Window*>(data)->host->note_window_state(*static_cast<Window*>(data));
    return FALSE;
  }

  // Made on first use, on the main thread, once GTK runs.
  DesktopIntegration& desktop() {
    if (!desktop_) desktop_ = std::make_unique<DesktopIntegration>(context().identifier);
    return *desktop_;
  }
  std::unique_ptr<DesktopIntegration> desktop_;
  static void on_realize(GtkWidget*, gpointer data) { static_cast<Window*>(data)->native->note_realized(); }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    static_cast<Window*>(data)->native->note_configured(event->width, event->height);
    static_cast<Window*>(data)->host->note_window_state(*static_cast<Window*>(data));
    return FALSE;
  }

  // Window state ---------------------------------------------------------------------------------

  static std::vector<WindowRect> monitor_work_areas(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    std::vector<WindowRect> areas;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle r;
      gdk_monitor_get_workarea(m, &r);
      WindowRect area{r.x, r.y, r.width, r.height};
      // The primary monitor first: a window that has lost its monitor goes there.
      if (m == primary) areas.insert(areas.begin(), area);
      else areas.push_back(area);
    }
    return areas;
  }

  void restore_window_state(Window& w) {
    auto saved = read_window_state(window_state_file_, w.label);
    if (!saved) return;
    auto areas = monitor_work_areas(w.window);
    WindowRect at = place_on_monitors(saved->rect, areas);
    gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_NONE);
    gtk_window_set_default_size(GTK_WINDOW(w.window), at.width, at.height);
    gtk_window_move(GTK_WINDOW(w.window), at.x, at.y);
    if (saved->maximized) gtk_window_maximize(GTK_WINDOW(w.window));
    kept_window_ = SavedWindow{at, saved->maximized};
  }

  // The size and place of a maximised or fullscreen window are not kept: it comes back from
  // those to the ones it had before.
  void note_window_state(Window& w) {
    if (w.label != "main" || !gtk_widget_get_visible(w.window)) return;
    SavedWindow next = kept_window_.value_or(SavedWindow{});
    next.maximized = w.native->is_maximized().value_or(false);
    if (!next.maximized && !w.native->is_fullscreen().value_or(false)) {
      gtk_window_get_position(GTK_WINDOW(w.window), &next.rect.x, &next.rect.y);
      gtk_window_get_size(GTK_WINDOW(w.window), &next.rect.width, &next.rect.height);
    }
    if (next.rect.width <= 0 || next.rect.height <= 0 || next == kept_window_) return;
    kept_window_ = next;
    window_state_dirty_ = true;
    if (window_state_timer_) g_source_remove(window_state_timer_);
    window_state_timer_ = g_timeout_add(kWindowStateDelayMs, &DesktopHost::on_window_state_timer, this);
  }

  static gboolean on_window_state_timer(gpointer data) {
    auto* self = static_cast<DesktopHost*>(data);
    self->window_state_timer_ = 0;
    self->save_window_state();
    return G_SOURCE_REMOVE;
  }

  void save_window_state() {
    if (window_state_timer_) g_source_remove(window_state_timer_);
    window_state_timer_ = 0;
    if (!window_state_dirty_ || !kept_window_) return;
    window_state_dirty_ = false;
    if (auto st = write_window_state(window_state_file_, "main", *kept_window_); !st)
      log_warn("the window's size and place were not kept: {}", st.error().message);
  }

  // Ctrl+Q quits from the main window: where no tray shows an icon, it is the way out.
  void add_quit_key(Window& w) {
    GtkAccelGroup* keys = gtk_accel_group_new();
    gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                            g_cclosure_new(G_CALLBACK(&DesktopHost::on_quit_key), this, nullptr));
    gtk_window_add_accel_group(GTK_WINDOW(w.window), keys);
    g_object_unref(keys);
  }

  static gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    log_info("quit asked with Ctrl+Q");
    static_cast<DesktopHost*>(data)->request_exit(0);
    return TRUE;
  }

  // Test hook (VELQUIN_TEST_SCRIPT, read only by builds made for the tests): the script runs in the
  // top page of each of the application's windows each time that page has loaded (a script that
  // seeds the page's storage reloads it and goes on; one meant for the main window alone looks at
  // the page's query), and the views' console lines go to standard output, so a test can drive the
  // real windows through the bridge.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event != WEBKIT_LOAD_FINISHED || !shows_own_page(view)) return;
    webkit_web_view_evaluate_javascript(view, w->host->test_script_->c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }

  // With no GPU to render with (no render node, as under Xvfb or on a server), WebKit would
  // composite every frame through the software GL driver, whose set-up in both processes alone held
  // the first frame of a start some hundreds of milliseconds; it draws without GL then.
  void draw_without_gl_when_no_gpu() {
    if (gpu_render_node_present()) return;
    if (!settings_) settings_ = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings_, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  void load_test_script() {
#ifdef VELQUIN_TEST_HOOKS
    const char* path = std::getenv("VELQUIN_TEST_SCRIPT");
    if (!path || !*path) return;
    auto text = read_file(path);
    if (!text) {
      log_error("the test script {} could not be read: {}", path, text.error().message);
      return;
    }
    test_script_ = std::move(*text);
    if (!settings_) settings_ = webkit_settings_new();
    webkit_settings_set_enable_write_console_messages_to_stdout(settings_, TRUE);
#endif
  }

  // Runs `fn` on the main thread and gives its answer; from another thread it waits for the
  // event loop, which may already be stopping.
  template <class F>
  auto on_main(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (std::this_thread::get_id() == main_thread_) return fn();
    // `fn` refers to the caller's frame: once the caller has given up, the task must not run it.
    struct Handoff {
      std::mutex mu;
      bool abandoned = false;
      std::promise<R> promise;
    };
    auto handoff = std::make_shared<Handoff>();
    auto answer = handoff->promise.get_future();
    post_main([handoff, &fn] {
      std::lock_guard lock(handoff->mu);
      if (!handoff->abandoned) handoff->promise.set_value(fn());
    });
    try {
      if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::lock_guard lock(handoff->mu);
        handoff->abandoned = true;
        if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
          return R(fail("the window did not answer"));
      }
      return answer.get();
    } catch (const std::future_error&) {
      return R(fail("the window is closing"));
    }
  }

  std::thread::id main_thread_;
  std::string caller_key_;
  std::string host_script_;
  std::unique_ptr<BrowserTabs> tabs_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::optional<std::string> test_script_;
  std::map<std::string, Window> windows_;
  std::unique_ptr<FileChoosers> choosers_;
  std::unique_ptr<TrayHostWatch> tray_watch_;
  fs::path window_state_file_;
  std::optional<SavedWindow> kept_window_;
  bool window_state_dirty_ = false;
  guint window_state_timer_ = 0;
  int exit_code_ = 0;
};

}  // namespace

}  // namespace velquin::platform

namespace velquin::app_framework {

std::unique_ptr<HostBase> make_desktop_host(AppContext ctx, StateRegistry& states,
                                            std::vector<std::unique_ptr<Plugin>>& plugins, HostHandlers handlers,
                                            Runtime& runtime, const HostOptions&) {
  auto host = std::make_unique<platform::DesktopHost>(std::move(ctx), states, plugins, std::move(handlers), runtime);
  if (auto st = host->init(); !st) {
    log_error("{}", st.error().message);
    return nullptr;
  }
  return host;
}

}  // namespace velquin::app_framework
