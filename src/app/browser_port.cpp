#include <cstdlib>

#include "app/app.h"
#include "app_framework/app_framework.h"

namespace velquin::app {

namespace {

fs::path port_file() { return shell::app_data_dir() / "browser-port"; }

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

}  // namespace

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
  auto announce = std::move(host.on_listening);
  host.on_listening = [announce = std::move(announce)](const std::string& url) {
    if (int port = port_of_url(url)) remember_browser_port(port);
    if (announce) announce(url);
  };
}

}  // namespace velquin::app
