// A small static file server per served folder, on 127.0.0.1 behind a random token, so that a
// local page can be opened like any web page and its relative links resolve.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "browser/browser.h"
#include "lib/shell/env/env.h"
#include "url/url.h"

namespace velquin::browser {

namespace {

constexpr std::string_view kWholeFolder = "эту папку нельзя открыть целиком — положите страницу в отдельную папку";

struct ServerEntry {
  std::string token;
  std::uint16_t port = 0;
};

Guarded<std::map<fs::path, ServerEntry>>& page_servers() {
  static auto* registry = new Guarded<std::map<fs::path, ServerEntry>>();
  return *registry;
}

std::optional<std::string> home_value() {
  const char* home = std::getenv("HOME");
  if (!home || !valid_utf8(home)) return std::nullopt;
  return std::string(home);
}

bool is_hidden_name(const fs::path& part) {
  std::string s = part.string();
  return s.size() > 1 && s[0] == '.' && s != "..";
}

bool has_hidden_component(const fs::path& p) {
  for (const auto& part : p)
    if (is_hidden_name(part)) return true;
  return false;
}

// Folders of the system and of the user as a whole: a page put into one would expose everything
// beside it. The system's trees are refused down to their last subfolder (a page in
// /etc/ssl/certs serves the certificates beside it); folders that only hold other folders
// (/home, /tmp) are refused themselves.
bool is_system_folder(const fs::path& folder) {
  static const char* const kExact[] = {"/System", "/Users", "/Library", "/private", "/Applications"};
  std::string text = folder.string();
  for (const char* s : kExact)
    if (text == s) return true;
  return shell::is_system_folder(folder);
}

bool refused_folder(const fs::path& folder) {
  if (!folder.has_relative_path()) return true;  // a file-system root
  // The home folder and every folder that holds it.
  if (shell::holds_home_folder(folder)) return true;
  return is_system_folder(folder) || has_hidden_component(folder);
}

bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

std::string url_path_from_relative(const fs::path& relative) {
  std::string s = relative.generic_string();
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s;
}

// False once the client is gone or has taken nothing for the socket's send time-out.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string plain_reply(std::string_view status) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     status, status.size(), status);
}

void write_plain_reply(int fd, std::string_view status) { write_all(fd, plain_reply(status)); }

// The request line and headers, up to the empty line, taken from what has arrived already (the
// gate hands a connection on only once its head is in); nothing when it is not all there.
std::optional<std::string> take_arrived_head(int fd) {
  std::string head;
  char buf[8192];
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    head.append(buf, static_cast<std::size_t>(n));
    if (head.size() > 64 * 1024) return std::nullopt;
  }
  if (!valid_utf8(head.substr(0, head.find('\n')))) return std::nullopt;
  return head;
}

// The value of the head's Host line, trimmed; none when absent.
std::optional<std::string> host_of(std::string_view head) {
  std::size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    std::size_t begin = at + 1;
    std::size_t end = head.find('\n', begin);
    std::string_view line = head.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "host") return trim(line.substr(colon + 1));
    }
    at = end;
  }
  return std::nullopt;
}

// Only the server's own address: a page of another site whose name was pointed at 127.0.0.1
// sends its own name, and is refused.
bool is_own_host(std::string_view host, std::uint16_t port) {
  std::string lower(host);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == fmt::format("127.0.0.1:{}", port) || lower == fmt::format("localhost:{}", port);
}

// The file a request path names inside the folder, or nothing (a 404).
std::optional<fs::path> resolve_request_file(const fs::path& folder, std::string_view file_path) {
  fs::path path = folder;
  for (const auto& part : fs::path(percent_decode_path(file_path))) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == ".." || part.has_root_directory() || part.has_root_name()) return std::nullopt;
    if (is_hidden_name(part)) return std::nullopt;
    path /= part;
  }
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec || !inside(real, folder)) return std::nullopt;
  if (fs::is_directory(real, ec)) real /= "index.html";
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  // A link inside the folder may still lead to a hidden file of it.
  if (has_hidden_component(real.lexically_relative(folder))) return std::nullopt;
  return real;
}

struct PageSite {
  fs::path folder;
  std::string token;
  std::uint16_t port = 0;
  PageServerOptions options;
  std::atomic<std::size_t> connections{0};
};

// The file goes out a piece at a time: what one reply holds is one piece, whatever the file's size.
void send_file(int fd, const fs::path& file, bool head_only) {
  int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return write_plain_reply(fd, "404 Not Found");
  std::unique_ptr<int, void (*)(int*)> closer(&in, [](int* f) { ::close(*f); });
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return write_plain_reply(fd, "404 Not Found");
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (!write_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
                                 "Connection: close\r\n\r\n",
                                 page_content_type(file), size)) ||
      head_only)
    return;
  std::vector<char> piece(64 * 1024);
  for (std::uint64_t left = size; left > 0;) {
    ssize_t n = ::read(in, piece.data(), std::min<std::uint64_t>(left, piece.size()));
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank meanwhile: the client sees the reply cut short rather than other bytes.
    if (n <= 0) return;
    if (!write_all(fd, std::string_view(piece.data(), static_cast<std::size_t>(n)))) return;
    left -= static_cast<std::uint64_t>(n);
  }
}

// A refusal goes out on the gate's thread: one short write into the connection's empty buffer,
// never waiting on the client.
void refuse(int fd, std::string_view status) {
  std::string reply = plain_reply(status);
  (void)!::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
}

struct PageRequest {
  std::string file_path;  // below the folder, as sent
  bool head_only = false;
};

// What a head asks of the site, or the status that refuses it: another host, another method, a
// path without the site's secret.
std::expected<PageRequest, std::string_view> page_request(std::string_view head, const PageSite& site) {
  std::string_view line = head.substr(0, head.find('\n'));
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) parts.emplace_back(line.substr(start, i - start));
  }
  auto host = host_of(head);
  if (!host || !is_own_host(*host, site.port)) return std::unexpected("403 Forbidden");
  if (parts.empty() || (parts[0] != "GET" && parts[0] != "HEAD")) return std::unexpected("405 Method Not Allowed");
  std::string target = parts.size() > 1 ? parts[1] : "";
  target = target.substr(0, target.find_first_of("?#"));
  std::size_t lead = target.find_first_not_of('/');
  target = lead == std::string::npos ? "" : target.substr(lead);
  auto slash = target.find('/');
  if (!secure_equals(std::string_view(target).substr(0, slash), site.token)) return std::unexpected("404 Not Found");
  return PageRequest{slash == std::string::npos ? "" : target.substr(slash + 1), parts[0] == "HEAD"};
}

void serve_page_file(int fd, const PageSite& site, const PageRequest& request) {
  auto file = resolve_request_file(site.folder, request.file_path);
  if (!file) return write_plain_reply(fd, "404 Not Found");
  send_file(fd, *file, request.head_only);
}

// On the gate's thread, once a connection's head is in: only a request for the site itself, behind
// its secret, takes one of the serving slots, so clients that send nothing or guess wrong hold none.
void on_head_in(int fd, const std::shared_ptr<PageSite>& site) {
  auto head = take_arrived_head(fd);
  if (!head) return (void)::close(fd);
  auto request = page_request(*head, *site);
  if (!request) return refuse(fd, request.error());
  if (site->connections.fetch_add(1) >= site->options.max_connections) {
    site->connections.fetch_sub(1);
    return refuse(fd, "503 Service Unavailable");
  }
  try {
    std::thread([fd, site, request = std::move(*request)] {
      serve_page_file(fd, *site, request);
      // the slot is free before the client can see the close, so its next request finds it free
      site->connections.fetch_sub(1);
      ::close(fd);
    }).detach();
  } catch (const std::system_error&) {
    site->connections.fetch_sub(1);
    ::close(fd);  // no thread to serve it: the client sees the connection close
  }
}

void page_server_accept_loop(int listener, std::shared_ptr<PageSite> site) {
  const auto& options = site->options;
  timeval tv{static_cast<time_t>(options.write_timeout.count() / 1000),
             static_cast<suseconds_t>((options.write_timeout.count() % 1000) * 1000)};
  // Connections wait here, all on one thread, until their head is in or their time is up.
  HeadGate gate(HeadGate::Options{options.read_timeout, options.max_waiting}, [site](int fd) { on_head_in(fd, site); });
  if (!gate.start()) {
    log_error("the local page server's connection gate did not start");
    ::close(listener);
    return;
  }
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EBADF || errno == EINVAL) return;
      // Out of descriptors: give the connections being served a moment to end.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    gate.admit(fd);
  }
}

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};

Result<Listener> bind_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return fail(why);
  }
  return Listener{fd, ntohs(addr.sin_port)};
}

}  // namespace

std::string percent_decode_path(std::string_view text) { return lossy_utf8(url::percent_decode(text)); }

std::string page_content_type(const fs::path& file) {
  static const std::map<std::string, const char*, std::less<>> kTypes = {
      {"html", "text/html; charset=utf-8"},   {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},     {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"}, {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},    {"svg", "image/svg+xml"},
      {"png", "image/png"},                   {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                 {"gif", "image/gif"},
      {"webp", "image/webp"},                 {"ico", "image/x-icon"},
      {"woff", "font/woff"},                  {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},                    {"wasm", "application/wasm"},
      {"pdf", "application/pdf"}};
  std::string name = file.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return "application/octet-stream";
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

Result<std::string> browser_local_url(std::string_view path_arg, const PageServerOptions& options) {
  std::string path = trim(path_arg);
  if (path.starts_with("file://")) path = percent_decode_path(path.substr(7));
  if (path.starts_with("~/")) {
    auto home = home_value();
    if (!home) return fail("домашняя папка не найдена");
    path = *home + "/" + path.substr(2);
  }
  std::error_code ec;
  fs::path real = fs::canonical(fs::path(path), ec);
  if (ec) return fail("файл не найден: " + path);
  fs::path folder, page;
  if (fs::is_directory(real, ec)) {
    folder = real;
    page = real / "index.html";
  } else {
    page = real;
    folder = real.parent_path();
    if (folder.empty() || folder == real) return fail("у файла нет папки");
  }
  if (refused_folder(folder) || is_hidden_name(page.filename())) return fail(std::string(kWholeFolder));
  if (!fs::exists(page, ec)) return fail(fmt::format("в папке {} нет index.html", folder.string()));

  auto registry = page_servers().lock();
  if (registry.poisoned()) return fail("сервер страниц занят");
  if (!registry->contains(folder)) {
    auto listener = VQ_TRY(bind_loopback());
    auto bytes = random_bytes(16);
    if (!bytes) {
      ::close(listener.fd);
      return fail("нет источника случайных чисел — страница не открыта");
    }
    std::string token = hex_encode(*bytes);
    auto site = std::make_shared<PageSite>();
    site->folder = folder;
    site->token = token;
    site->port = listener.port;
    site->options = options;
    try {
      std::thread(page_server_accept_loop, listener.fd, std::move(site)).detach();
    } catch (const std::system_error&) {
      ::close(listener.fd);
      return fail("сервер страниц не запустился");
    }
    (*registry)[folder] = ServerEntry{token, listener.port};
  }
  auto it = registry->find(folder);
  if (it == registry->end()) return fail("сервер страниц не запустился");
  return fmt::format("http://127.0.0.1:{}/{}/{}", it->second.port, it->second.token,
                     url_path_from_relative(page.lexically_relative(folder)));
}

}  // namespace velquin::browser
