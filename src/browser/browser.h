// The built-in browser: tabs over the main window, the scripts the core runs in their pages,
// snapshots, the local page server and the browser worker that reads pages in an installed
// browser.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "platform/platform.h"

namespace velquin::commands {
class CommandTable;
}

namespace velquin::browser {

// ---- tabs

// "browser-" + id, or the refusal of a malformed id.
Result<std::string> browser_tab_label(std::string_view id);
// The normalised http(s) address a tab may open.
Result<std::string> check_browser_url(std::string_view text);
// Whether a tab may follow a navigation to this address (its scheme decides).
bool browser_navigation_allowed(std::string_view address);
// A zoom action's factor: "zoom:" and a decimal number, clamped to 0.25 .. 5.
Result<double> parse_zoom_factor(std::string_view action);

// The JSON value a page's script answered, as the tab's evaluation gave it (JSON text of the
// completion value): a JSON string is unwrapped to its content.
std::string unwrap_page_reply(std::string_view reply);

// The script that reads a page's address, title and text.
extern const char kPageTextScript[];

// ---- the inspector in a tab's page

// The inspector script, installed once per page as window.__velquinInspect.
std::string_view inspector_script();
// The page script of one inspector action ("start", "poll", "logs" ...), or its refusal.
Result<std::string> inspector_action_script(std::string_view action);
// The overlay settings the page gets: only known members, numbers clamped; a bad picture is refused.
Result<Json> overlay_page_settings(const Json& overlay);
std::string overlay_page_script(const Json& settings);

// ---- local page server

struct PageServerOptions {
  // The whole request head must be in within this time; until then a connection holds no slot.
  std::chrono::milliseconds read_timeout{10000};
  // Connections whose head is still coming; past it the one waiting longest is closed.
  std::size_t max_waiting = 1024;
  // A client that takes nothing of a reply for this long is let go.
  std::chrono::milliseconds write_timeout{30000};
  // Requests for the page served at once by one folder's server; more are answered 503 and closed.
  std::size_t max_connections = 32;
};

// Serves the folder of a local page on 127.0.0.1 and answers the page's address there.
Result<std::string> browser_local_url(std::string_view path, const PageServerOptions& options = {});
// Percent escapes decoded, then invalid UTF-8 replaced by U+FFFD; "+" stays.
std::string percent_decode_path(std::string_view text);
std::string page_content_type(const fs::path& file);

// ---- browser worker

// Where the worker program is and how long its parts may take; tests shorten the limits.
struct BrowserWorkerSettings {
  fs::path node;    // the agent kernel's node launcher
  fs::path script;  // the worker program
  std::chrono::milliseconds slot_wait{25000};
  std::chrono::milliseconds run_limit{42000};
  std::size_t max_reply = 6u << 20;
  // Loopback or private addresses the worker may reach besides the public ones. The product
  // never sets it; tests do, to read their own fixture pages.
  std::vector<std::string> allowed_local_hosts = {};
};

// The worker's program beside the kernel service's folder, under the kernel's node.
Result<BrowserWorkerSettings> default_browser_worker_settings();

// One request line to a worker process and its reply's `result`, or the error text.
Result<Json> browser_worker_call(const BrowserWorkerSettings& settings, const Json& request);
Result<Json> list_worker_browsers(const BrowserWorkerSettings& settings);
// Reads a page in an installed browser ("auto" when no name is given). The address must pass
// the page reader's checks; its checked form is what the worker opens.
Result<Json> browser_worker_read(const BrowserWorkerSettings& settings, std::string_view url,
                                 const std::optional<std::string>& browser);

// A page read in an installed browser as one call: what the page reader's browser road and the
// web search's browser transport take. Settings are looked up afresh for every read.
using BrowserPageRead = std::function<Result<Json>(const std::string& url, const std::optional<std::string>& browser)>;
BrowserPageRead make_browser_page_read();
BrowserPageRead make_browser_page_read(BrowserWorkerSettings settings);
// The same read for a search engine's result page: it keeps the page's rendered markup (`html`),
// which the search reads its results from.
BrowserPageRead make_result_page_read();
BrowserPageRead make_result_page_read(BrowserWorkerSettings settings);

void register_browser_commands(commands::CommandTable& table);

}  // namespace velquin::browser
