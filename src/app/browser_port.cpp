/*
 * Keeps the browser host on one port between runs, and its launch token with it. The port comes
 * from the environment, the saved file or the default, and is saved again once the host reports
 * the URL it listens on. The token lives in a file per port, which the host reaches through two
 * callbacks: one returns or creates it, the other deletes it.
 */
#include <cstdlib>

#include "app/app.h"
#include "app_framework/app_framework.h"
#include "platform/instance/instance.h"

namespace velquin::app {

namespace {

fs::path port_file() { return shell::app_data_dir() / "browser-port"; }

// The newline saved after the port is trimmed first. At most five digits pass, so `atoi` cannot
// overflow: "99999" is converted and then fails the range check.
std::optional<int> read_port(std::string_view text) {
  std::string t = trim(text);
  if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int port = std::atoi(t.c_str());
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

int port_of_url(const std::string& url) {
  auto colon = url.rfind(':');
  auto slash = url.find('/', colon == std::string::npos ? 0 : colon);
  if (colon == std::string::npos) return 0;
  return read_port(std::string_view(url).substr(colon + 1, slash - colon - 1)).value_or(0);
}

// A token as the host makes it: 32 random bytes in base64url without padding.
bool is_launch_token(std::string_view text) {
  return text.size() == 43 && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string_view::npos;
}

Result<fs::path> token_file(int port) {
  fs::path dir = VQ_TRY(platform::private_runtime_folder(shell::kAppIdentifier));
  return dir / fmt::format("browser-{}.token", port);
}

// A missing or malformed file gets a new token, which is returned only once it has been written.
Result<std::string> kept_token(int port) {
  fs::path file = VQ_TRY(token_file(port));
  if (auto text = read_file(file)) {
    std::string token = trim(*text);
    if (is_launch_token(token)) return token;
  }
  std::string token = base64url_encode(VQ_TRY(random_bytes(32)));
  VQ_TRY_STATUS(atomic_write_file(file, token + "\n", fs::perms::owner_read | fs::perms::owner_write));
  return token;
}

}  // namespace

// A core that ends cleanly lets its token go: only the pages of one that died go on with the next.
void forget_token(int port) {
  std::error_code ec;
  if (auto file = token_file(port)) fs::remove(*file, ec);
}

void keep_browser_token(app_framework::HostOptions& host) {
  host.launch_token = kept_token;
  host.forget_launch_token = forget_token;
}

int preferred_browser_port() {
  if (const char* env = std::getenv("VELQUIN_BROWSER_PORT")) {
    if (auto port = read_port(env)) return *port;
    log_warn("VELQUIN_BROWSER_PORT is not a port from 1 to 65535; ignored");
  }
  if (auto text = read_file(port_file()))
    if (auto port = read_port(*text)) return *port;
  return kDefaultBrowserPort;
}

void remember_browser_port(int port) {
  std::error_code ec;
  fs::create_directories(port_file().parent_path(), ec);  // a failure shows in the write below
  if (auto st = atomic_write_file(port_file(), std::to_string(port) + "\n"); !st)
    log_warn("the browser host's port could not be kept: {}", st.error().message);
}

void use_stable_browser_port(app_framework::HostOptions& host) {
  host.port = preferred_browser_port();
  host.free_port_when_taken = true;
  // The wrapper takes over the callback set so far, so `on_listening` must be set before this
  // call; setting it later would drop the saving of the port.
  auto announce = std::move(host.on_listening);
  host.on_listening = [announce = std::move(announce)](const std::string& url) {
    if (int port = port_of_url(url)) remember_browser_port(port);
    if (announce) announce(url);
  };
}

}  // namespace velquin::app
