// The tab commands over the shell's child web views. A tab is the child view labelled
// "browser-" + id; the core keeps no other record of it.
#include <condition_variable>
#include <mutex>

#include "agent_command_access/agent_command_access.h"
#include "browser/browser.h"
#include "lib/commands/commands.h"
#include "url/url.h"

namespace velquin::browser {

namespace {

constexpr std::string_view kTabClosed = "вкладка браузера закрыта";
constexpr std::chrono::seconds kPageReplyWait{15};
constexpr std::chrono::seconds kSnapshotWait{10};

// A label whose tab must exist: in a host without child views the tab commands say why first.
Result<std::string> open_tab_label(platform::Shell& shell, std::string_view id) {
  // The id is checked before the host and the host before the view, so a malformed id is reported
  // as such even where there are no child views.
  std::string label = VQ_TRY(browser_tab_label(id));
  if (!shell.has_child_webviews()) return fail(std::string(platform::kNoChildWebViews));
  if (!shell.child_webview_exists(label)) return fail(std::string(kTabClosed));
  return label;
}

// One answer handed from the main thread to a waiting task; a late answer finds nobody.
class ReplyWait {
 public:
  void put(Result<std::string> r) {
    std::lock_guard lock(mu_);
    // The first answer wins: a second put leaves the stored one as it was, and the wake-up then
    // changes nothing.
    if (!reply_) reply_ = std::move(r);
    cv_.notify_all();
  }
  // Blocks the calling thread until put or the limit, so it must not run on the thread that
  // delivers the answer. An empty optional means the time ran out; a filled one may still hold an
  // error.
  std::optional<Result<std::string>> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so an answer that arrived before the wait began is
    // not missed, and a spurious wake-up goes back to waiting for the rest of the limit.
    cv_.wait_for(lock, limit, [&] { return reply_.has_value(); });
    return reply_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<std::string>> reply_;
};

// The raw reply text of a script run in the tab's page, at most 15 seconds away.
Result<std::string> run_page_script(platform::Shell& shell, const std::string& label, const std::string& script) {
  // Shared with the callback, which may run after this function has timed out and returned; a
  // ReplyWait on the stack would be gone by then.
  auto wait = std::make_shared<ReplyWait>();
  // If the view refuses the script, the error returns here at once and the 15 seconds are not
  // spent.
  VQ_TRY_STATUS(shell.child_webview_evaluate(label, script, [wait](Result<std::string> r) { wait->put(std::move(r)); }));
  auto reply = wait->wait(kPageReplyWait);
  if (!reply) return fail("страница не ответила");
  return std::move(*reply);
}

// For scripts that answer with JSON text. A reply that is itself a quoted JSON string loses that
// outer layer first: "{\"a\":1}" in quotes becomes {"a":1}, which then parses to an object. A
// reply that is no string goes to the parser unchanged.
Result<Json> wait_page_reply(platform::Shell& shell, const std::string& label, const std::string& script) {
  std::string text = unwrap_page_reply(VQ_TRY(run_page_script(shell, label, script)));
  return parse_json(text);
}

// Page loads and title changes share the event name "browser-event"; a listener tells them apart
// by the fields, "url" with "loading" here and "title" in the other.
void emit_browser_page_load(platform::Shell& shell, const std::string& id, const std::string& url, bool loading) {
  shell.emit("browser-event", Json{{"id", id}, {"url", url}, {"loading", loading}});
}

void emit_browser_title_changed(platform::Shell& shell, const std::string& id, const std::string& title) {
  shell.emit("browser-event", Json{{"id", id}, {"title", title}});
}

// A page's new window opens its web links in the tab itself; nothing else is opened.
void browser_new_window_handler(platform::Shell& shell, const std::string& label, const std::string& address) {
  // An address that does not parse, or has a scheme such as javascript or file, is dropped without
  // an error, since a signal has no caller to tell.
  auto parsed = url::parse(address);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return;
  std::string href = parsed->href();
  // Not from within the view's own signal: the navigation waits for the loop to come round.
  shell.post_main([&shell, label, href] {
    // The tab may have been closed between posting and running, so it is looked up again. The
    // label and address are copied into the task, but the shell is held by reference and has to
    // outlive it.
    if (shell.child_webview_exists(label)) (void)shell.child_webview_navigate(label, href);
  });
}

Status place_browser_webview(platform::Shell& shell, const std::string& label, double x, double y, double w, double h) {
  // Negative positions become 0 and sizes below 1 become 1: x = -5 with width 0 gives x = 0 and
  // width 1. browser_open applies the same limits to a new view, and the two have to stay alike.
  return shell.child_webview_set_bounds(label, std::max(x, 0.0), std::max(y, 0.0), std::max(w, 1.0), std::max(h, 1.0));
}

// Gives nothing for absent or blank text and for text of `limit` bytes or more, so a limit of 512
// lets through 511 bytes at most. What passes is returned untrimmed.
std::optional<std::string> usable_text(const std::optional<std::string>& t, std::size_t limit) {
  if (!t || trim_unicode(*t).empty() || t->size() >= limit) return std::nullopt;
  return t;
}

// Either reuses the tab's view or adds a new one, so opening the same id twice never makes a
// second view. Id and address are both checked before any view is touched.
Result<Json> browser_open(commands::Call& c) {
  auto& shell = c.shell();
  std::string id = c.text("id");
  std::string label = VQ_TRY(browser_tab_label(id));
  std::string address = VQ_TRY(check_browser_url(c.text("url")));
  if (!shell.has_child_webviews()) return fail(std::string(platform::kNoChildWebViews));
  double x = c.f64("x"), y = c.f64("y"), w = c.f64("width"), h = c.f64("height");
  // For a tab that is already open, only address, place and visibility change; an initScript or
  // userAgent in this call is not read. It is placed before it is shown, so it does not appear at
  // its old bounds.
  if (shell.child_webview_exists(label)) {
    VQ_TRY_STATUS(shell.child_webview_navigate(label, address));
    VQ_TRY_STATUS(place_browser_webview(shell, label, x, y, w, h));
    VQ_TRY_STATUS(shell.child_webview_set_visible(label, true));
    return true;
  }
  if (!shell.has_window("main")) return fail("главное окно не найдено");
  platform::ChildWebViewSpec spec;
  spec.label = label;
  spec.parent = "main";
  spec.url = address;
  spec.x = std::max(x, 0.0);
  spec.y = std::max(y, 0.0);
  spec.width = std::max(w, 1.0);
  spec.height = std::max(h, 1.0);
  // No length can reach npos, so only a blank script is left out here.
  spec.init_script = usable_text(c.opt_text("initScript"), std::string::npos);
  spec.user_agent = usable_text(c.opt_text("userAgent"), 512);
  // Wider than the check on the address bar: a page may also move to about, data and blob
  // addresses, while browser_open and browser_navigate take http and https alone.
  spec.navigation_allowed = [](const std::string& u) { return browser_navigation_allowed(u); };
  // The callbacks below run after this call has returned, so they hold copies of the id and label
  // and a plain pointer to the shell, which must outlive the view.
  platform::Shell* sh = &shell;
  spec.on_page_load = [sh, id](const std::string& u, bool loading) { emit_browser_page_load(*sh, id, u, loading); };
  spec.on_title = [sh, id](const std::string& t) { emit_browser_title_changed(*sh, id, t); };
  spec.on_new_window = [sh, label](const std::string& u) { browser_new_window_handler(*sh, label, u); };
  VQ_TRY_STATUS(shell.child_webview_add(std::move(spec)));
  return true;
}

Result<Json> browser_navigate(commands::Call& c) {
  std::string label = VQ_TRY(open_tab_label(c.shell(), c.text("id")));
  std::string address = VQ_TRY(check_browser_url(c.text("url")));
  VQ_TRY_STATUS(c.shell().child_webview_navigate(label, address));
  return true;
}

// A tab that is gone gives false, not an error as in browser_navigate, so a layout update that
// arrives after a close does no harm.
Result<Json> browser_set_bounds(commands::Call& c) {
  auto& shell = c.shell();
  std::string label = VQ_TRY(browser_tab_label(c.text("id")));
  if (!shell.has_child_webviews()) return fail(std::string(platform::kNoChildWebViews));
  if (!shell.child_webview_exists(label)) return false;
  // When hiding, the bounds are not read, and the view keeps the ones it had.
  if (c.flag("visible")) {
    VQ_TRY_STATUS(place_browser_webview(shell, label, c.f64("x"), c.f64("y"), c.f64("width"), c.f64("height")));
    VQ_TRY_STATUS(shell.child_webview_set_visible(label, true));
  } else {
    VQ_TRY_STATUS(shell.child_webview_set_visible(label, false));
  }
  return true;
}

Result<Json> browser_action(commands::Call& c) {
  auto& shell = c.shell();
  std::string label = VQ_TRY(open_tab_label(shell, c.text("id")));
  std::string action = c.text("action");
  // Hands over the script and drops its answer. True means the view accepted the script, not that
  // the page has finished going back or stopping.
  auto run = [&](const char* script) -> Result<Json> {
    VQ_TRY_STATUS(shell.child_webview_evaluate(label, script, [](Result<std::string>) {}));
    return true;
  };
  if (action == "back") return run("history.back()");
  if (action == "forward") return run("history.forward()");
  if (action == "stop") return run("window.stop()");
  if (action == "reload") {
    VQ_TRY_STATUS(shell.child_webview_reload(label));
    return true;
  }
  // This prefix test is what lets parse_zoom_factor skip five characters unchecked; "zoom:1.5"
  // sets the factor 1.5.
  if (action.starts_with("zoom:")) {
    double factor = VQ_TRY(parse_zoom_factor(action));
    VQ_TRY_STATUS(shell.child_webview_set_zoom(label, factor));
    return true;
  }
  return fail("неизвестное действие браузера");
}

Result<Json> browser_close(commands::Call& c) {
  auto& shell = c.shell();
  std::string label = VQ_TRY(browser_tab_label(c.text("id")));
  if (!shell.has_child_webviews()) return fail(std::string(platform::kNoChildWebViews));
  // Closing a tab twice is no error: the second call returns false.
  if (!shell.child_webview_exists(label)) return false;
  VQ_TRY_STATUS(shell.child_webview_close(label));
  return true;
}

Result<Json> browser_eval(commands::Call& c) {
  std::string label = VQ_TRY(open_tab_label(c.shell(), c.text("id")));
  // The result stays text and is not parsed, unlike in wait_page_reply: a page value of 5 comes
  // back as the string "5", and a quoted "abc" as abc.
  return unwrap_page_reply(VQ_TRY(run_page_script(c.shell(), label, c.text("script"))));
}

Result<Json> browser_read_text(commands::Call& c) {
  std::string label = VQ_TRY(open_tab_label(c.shell(), c.text("id")));
  return wait_page_reply(c.shell(), label, kPageTextScript);
}

Result<Json> browser_inspect(commands::Call& c) {
  std::string label = VQ_TRY(open_tab_label(c.shell(), c.text("id")));
  // The script is built before the page is asked, so an action that is refused never reaches the
  // tab.
  std::string script = VQ_TRY(inspector_action_script(c.text("action")));
  return wait_page_reply(c.shell(), label, script);
}

Result<Json> browser_overlay(commands::Call& c) {
  std::string label = VQ_TRY(open_tab_label(c.shell(), c.text("id")));
  Json settings = VQ_TRY(overlay_page_settings(c.json("overlay")));
  return wait_page_reply(c.shell(), label, overlay_page_script(settings));
}

Result<Json> browser_snapshot(commands::Call& c) {
  std::string label = VQ_TRY(open_tab_label(c.shell(), c.text("id")));
  // Shared for the same reason as in run_page_script: the picture may arrive after the 10 seconds
  // are over.
  auto wait = std::make_shared<ReplyWait>();
  VQ_TRY_STATUS(c.shell().child_webview_snapshot(label, [wait](Result<std::string> r) { wait->put(std::move(r)); }));
  auto png = wait->wait(kSnapshotWait);
  if (!png) return fail("страница не дала снимок");
  // Two layers are opened in turn: the optional tells whether an answer came in time, the Result
  // inside whether the view managed the snapshot.
  if (!*png) return std::unexpected(png->error());
  return "data:image/png;base64," + base64_encode(std::string_view(**png));
}

}  // namespace

void register_browser_commands(commands::CommandTable& table) {
  table.on("browser_open", browser_open);
  table.on("browser_navigate", browser_navigate);
  table.on("browser_set_bounds", browser_set_bounds);
  table.on("browser_action", browser_action);
  table.on("browser_close", browser_close);
  table.on("browser_eval", browser_eval);
  table.on("browser_read_text", browser_read_text);
  table.on("browser_snapshot", browser_snapshot);
  table.on("browser_inspect", browser_inspect);
  table.on("browser_overlay", browser_overlay);
  // Works on a path alone, with no tab or child view needed.
  table.on("browser_local_url", [](commands::Call& c) -> Result<Json> { return browser_local_url(c.text("path")); });
  table.on("web_browsers", [](commands::Call& c) -> Result<Json> {
    // The caller is checked first, because listing the browsers starts a worker process.
    VQ_TRY_STATUS(agent_command_access::require_main_local_webview(c.caller()));
    auto settings = VQ_TRY(default_browser_worker_settings());
    return list_worker_browsers(settings);
  });
}

}  // namespace velquin::browser
