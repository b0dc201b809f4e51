/*
 * Opens the design editor in a window of its own. design_editor_launch lends the access token,
 * builds the page address from the payload, brings up the design MCP server and the editor's
 * development server, and touches the window last, so a failed server start opens nothing. Window
 * work is posted to the main thread while the caller waits. The design proxy lives in
 * DesignEditorState and is shared by later opens.
 */
#include <future>
#include <thread>

#include "lib/account/account.h"
#include "lib/local_mcp/local_mcp.h"
#include "platform/app_windows/app_windows.h"
#include "url/url.h"

namespace velquin::local_mcp {

namespace {

using commands::field_flag;
using commands::field_json;
using commands::field_text;

constexpr std::string_view kWindow = "design-editor";
constexpr std::string_view kDefaultTitle = "Velquin Design";

// Trimming serves the test only: callers pass on the text as given, outer spaces included.
bool non_blank(const std::optional<std::string>& s) { return s && !trim_unicode(*s).empty(); }

// The order of the keys is their priority. A key holding something other than a string is skipped,
// but an empty string is returned.
std::optional<std::string> first_string(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (auto it = object.find(k); it != object.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

void add_user_pairs(url::Pairs& pairs, const Json& user) {
  if (!user.is_object()) return;
  auto email = first_string(user, {"email"});
  auto name = first_string(user, {"name", "displayName", "display_name", "username", "login"});
  // The part before "@" stands in for a missing name: "ann@host" gives "ann". Without an "@", find
  // returns npos and substr keeps the whole text.
  if (!name && email) name = email->substr(0, email->find('@'));
  if (name) pairs.emplace_back("user_name", *name);
  if (email) pairs.emplace_back("user_email", *email);
  if (auto avatar = first_string(user, {"avatarUrl", "avatar_url", "avatar", "photo_url"}))
    pairs.emplace_back("user_avatar", *avatar);
}

// These pairs become the URL fragment, which HTTP clients leave out of the request they send for
// that URL; the query is sent with it.
url::Pairs fragment_pairs(const Json& payload) {
  url::Pairs pairs;
  if (auto token = field_text(payload, "authToken"); non_blank(token)) pairs.emplace_back("_xt", *token);
  auto ai = field_json(payload, "ai");
  if (!ai || !ai->is_object()) return pairs;
  const std::pair<const char*, const char*> keys[] = {{"provider", "ai_provider"},
                                                       {"model", "ai_model"},
                                                       {"baseUrl", "ai_base_url"},
                                                       {"apiKey", "ai_api_key"},
                                                       {"apiType", "ai_api_type"}};
  for (auto [from, to] : keys)
    if (auto v = first_string(*ai, {from}); non_blank(v)) pairs.emplace_back(to, *v);
  return pairs;
}

// Runs `work` on the main thread and waits for its answer: windows are made and changed there.
template <class T>
T on_main(platform::Shell& shell, std::function<T()> work) {
  // A promise cannot be copied, so a shared pointer holds it and the posted lambda stays copyable.
  auto done = std::make_shared<std::promise<T>>();
  auto answer = done->get_future();
  shell.post_main([done, work = std::move(work)] { done->set_value(work()); });
  // Blocks with no time limit, so a caller must not hold a lock that the main thread needs to
  // reach this work.
  return answer.get();
}

Json opened(bool reused) { return {{"opened", true}, {"window", true}, {"reused", reused}}; }

platform::WindowSpec editor_window(platform::Shell& shell, const std::string& title, const std::string& page,
                                   const std::string& editor_origin) {
  // The size given here stands when there is no main window or no monitor to measure.
  platform::WindowSpec spec{std::string(kWindow), title, page, 1440, 900, 900, 620, {editor_origin}, {}};
  if (auto main = shell.native_window("main")) {
    if (auto monitor = (*main)->current_monitor(); monitor && *monitor) {
      // A scale of zero or less would break the division, so 1 replaces it. A 2880 by 1800 monitor
      // at scale 2 gives 1440 * 0.9 = 1296 by 900 * 0.88 = 792; one 1024 wide at scale 1 gives
      // 921.6, raised to 1100.
      double scale = (*monitor)->scale_factor > 0 ? (*monitor)->scale_factor : 1.0;
      spec.width = std::max(1100.0, (*monitor)->size.width / scale * 0.9);
      spec.height = std::max(720.0, (*monitor)->size.height / scale * 0.88);
    }
  }
  // The handler keeps a reference to the shell, which must therefore outlive the window.
  spec.on_event = [&shell](const platform::WindowEvent& e) {
    if (e.kind == platform::WindowEventKind::Destroyed) shell.emit("design-editor-closed", nullptr);
  };
  return spec;
}

Result<Json> show_window(platform::Shell& shell, const Json& payload, const std::string& page_url) {
  // Form encoding keeps the "?", "&" and "#" of the editor's address inside the one designEditor
  // value.
  std::string page = "index.html?" + url::form_serialize({{"designEditor", page_url}});
  auto given = field_text(payload, "title");
  std::string title = non_blank(given) ? *given : std::string(kDefaultTitle);
  // page_url must already be a valid URL, as href() in design_editor_page_url yields: the parse
  // result is taken unchecked.
  std::string origin = url::parse(page_url).value().origin();
  platform::AppWindows* windows = VQ_TRY(platform::app_windows(shell));
  // Check and creation share one main-thread task, so two opens at once cannot both find the
  // window missing. The captured shell reference holds because on_main waits.
  return on_main<Result<Json>>(shell, [&shell, windows, page, title, origin]() -> Result<Json> {
    // An open window is loaded with the new page and brought forward. Failures of these steps are
    // ignored, so the answer is still opened.
    if (shell.has_window(kWindow)) {
      (void)windows->window_load_page(kWindow, page);
      (void)windows->window_set_title(kWindow, title);
      if (auto w = shell.native_window(kWindow)) {
        (void)(*w)->unminimize();
        (void)(*w)->show();
        (void)(*w)->focus();
      }
      return opened(true);
    }
    VQ_TRY_STATUS(windows->window_create(editor_window(shell, title, page, origin)));
    return opened(false);
  });
}

}  // namespace

fs::path design_editor_log_path() { return shell::app_logs_dir() / "velquin-design-editor.log"; }

Result<std::string> design_editor_page_url(const Json& payload) {
  url::Url u = VQ_TRY(url::parse(design_editor_url()));
  bool demo = field_flag(payload, "demo").value_or(false);
  // Resolved as a relative reference: a base path of /design/editor/ becomes /design/editor/demo,
  // while without the final slash "editor" itself would be replaced.
  if (demo) u = VQ_TRY(url::parse("demo", u));
  url::Pairs query = {{"source", "velquin-desktop"}};
  if (!demo) {
    auto file = field_text(payload, "fileId");
    if (non_blank(file)) query.emplace_back("file", *file);
    else query.emplace_back("test", "1");
  }
  if (auto title = field_text(payload, "title"); non_blank(title)) query.emplace_back("title", *title);
  if (auto user = field_json(payload, "user")) add_user_pairs(query, *user);
  // An absent flag equals neither true nor false, so local storage only is on unless the payload
  // says false, and the two flags below are off unless it says true.
  query.emplace_back("local_storage_only", field_flag(payload, "localStorageOnly") == false ? "false" : "true");
  query.emplace_back("design_sync", field_flag(payload, "designSyncEnabled") == true ? "true" : "false");
  query.emplace_back("upload_on_reconnect", field_flag(payload, "uploadOnReconnect") == true ? "true" : "false");
  u.append_query_pairs(query);
  if (auto fragment = fragment_pairs(payload); !fragment.empty()) u.fragment = url::form_serialize(fragment);
  return u.href();
}

bool http_url_answers(const std::string& address, std::chrono::milliseconds limit) {
  HttpClient client(HttpClientOptions{limit, limit});
  HttpRequest request;
  request.url = address;
  auto reply = client.send(request);
  return reply && reply->status >= 200 && reply->status <= 299;
}

std::optional<int> design_editor_child_alive(DesignEditorState& state) {
  return shell::held_child_alive(state.child, state.last_error, "Design editor stopped: ");
}

// A server that already answers is enough, even with no source folder or bun here. When both are
// missing, the folder is the reason given.
Json design_editor_available(const DesignEditorState& state) {
  if (http_url_answers(design_editor_url(), state.settings.probe_limit)) return {{"available", true}};
  std::error_code ec;
  if (!fs::is_directory(design_editor_dir(), ec)) return {{"available", false}, {"reason", "editor-missing"}};
  if (!find_bun_binary()) return {{"available", false}, {"reason", "bun-missing"}};
  return {{"available", true}};
}

Result<Json> design_editor_launch(platform::Shell& shell, DesignEditorState& state, DesignMcpState& mcp,
                                  const Json& payload, const DesignEditorHost& host) {
  // Lent before design_editor_process starts the proxy that uses it.
  if (auto token = field_text(payload, "authToken")) host.lend_credentials(*token);
  std::string page_url = VQ_TRY(design_editor_page_url(payload));
  (void)design_mcp_launch(mcp, host.install);
  // The design MCP server goes first because its token is read in here. Its own launch result is
  // dropped, so the editor can open without it.
  VQ_TRY_STATUS(design_editor_process(state, mcp, host));
  return show_window(shell, payload, page_url);
}

Result<DesignProxyRoute> start_state_proxy(DesignEditorState& state, const design_proxy::CredentialsSource& credentials,
                                           const std::string& cloud_origin, const std::string& account_base) {
  std::shared_ptr<design_proxy::DesignProxy> proxy;
  {
    auto lock = state.proxy.lock();
    if (lock.poisoned()) return fail(std::string(kPoisonedLock));
    // Only the first call's credentials source is used; later calls get the proxy already made.
    if (!*lock) *lock = std::make_shared<design_proxy::DesignProxy>(credentials);
    proxy = *lock;
  }
  // Runs on a copied pointer with the lock released, so other users of state.proxy need not wait
  // for the start.
  VQ_TRY(proxy->start_design_proxy(cloud_origin, account_base));
  auto target = proxy->design_proxy_api_target();
  auto identity = proxy->design_proxy_identity();
  if (!target || !identity) return fail(std::string(design_proxy::kBusy));
  return DesignProxyRoute{*target, *identity};
}

}  // namespace velquin::local_mcp
