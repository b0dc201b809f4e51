/*
 * Gives tests their surroundings: child servers, ports, folders, environment values, a recording
 * shell, process lookups and raw sockets. Most of the types acquire something in the constructor
 * and give it back in the destructor, so a test holds them as locals for as long as it needs the
 * effect. FakeShell keeps events, opened URLs and chooser requests behind one mutex and hands out
 * copies, so a test can read them while other threads still send. Its tray and shortcut fields
 * have no lock.
 */
#include "support/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace velquin::testing {

NodeScriptServer::NodeScriptServer(std::string script) {
  platform::SpawnSpec spec;
  spec.program = "node";
  spec.args = {"-e", std::move(script)};
  spec.in = platform::Stdio::Pipe;
  spec.out = platform::Stdio::Pipe;
  auto child = platform::spawn_process(spec);
  if (!child) return;
  child_ = *child;
  char c;
  // The ten seconds apply to each byte, not to the whole line. On a timeout or at the end of the
  // output port_ keeps what was read, possibly nothing.
  pollfd p{child_.stdout_fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0 && ::read(child_.stdout_fd, &c, 1) == 1 && c != '\n') port_ += c;
}

NodeScriptServer::~NodeScriptServer() {
  platform::end_process_tree(child_);
  platform::close_child_pipes(child_);
}

namespace {

// The two constants span ports 20000 to 31999.
constexpr int kFirstReservedPort = 20000;
constexpr int kReservedPorts = 12000;

// Probes by binding: a socket already listening on this loopback port makes bind fail. The probe
// is closed again, so the answer holds only for that moment, and it is the lock file that keeps
// other users of this class away.
bool port_is_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

ReservedPort::ReservedPort() {
  fs::path folder = fs::temp_directory_path() / "velquin-test-ports";
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A random start keeps parallel test processes from all competing for the same first ports.
  int start = static_cast<int>(std::random_device{}() % kReservedPorts);
  for (int i = 0; i < kReservedPorts; ++i) {
    // The scan wraps and tries each port once: with start 11999, i = 0 gives 31999 and i = 1 gives
    // 20000.
    int port = kFirstReservedPort + (start + i) % kReservedPorts;
    std::string lock = (folder / (std::to_string(port) + ".lock")).string();
    // Close-on-exec matters here: a spawned program that inherited the descriptor would keep the
    // lock after this object is gone.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    // The lock comes before the probe, so two holders can't both find the same port free. LOCK_NB
    // makes a taken port fail at once, and the scan moves on.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && port_is_free(port)) {
      number_ = port;
      lock_fd_ = fd;
      return;
    }
    ::close(fd);
  }
  ADD_FAILURE() << "no loopback port could be reserved";
}

ReservedPort::~ReservedPort() {
  // Closing the descriptor drops the lock. The lock file itself stays in the folder and is opened
  // again by later runs.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "velquin-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
  // buffer.
  char* made = ::mkdtemp(tmpl.data());
  path_ = made ? fs::path(made) : fs::temp_directory_path();
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    // The old value is saved before the change; nullopt records that the variable was not set, so
    // that it is unset again at the end.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // Undone in reverse order: if a name was listed twice, its first saved value, the real original,
  // is put back last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

FakeShell::FakeShell() { ctx_.product_name = "Velquin Desktop"; }

void FakeShell::emit(std::string_view event, const Json& payload) {
  std::lock_guard lk(mu_);
  events_.push_back({std::string(event), payload, std::nullopt});
}

void FakeShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  std::lock_guard lk(mu_);
  events_.push_back({std::string(event), payload, std::string(label)});
}

// Runs the work on the calling thread before returning. No lock is held, so the work may emit
// events.
void FakeShell::post_main(std::function<void()> fn) { fn(); }

Status FakeShell::open_url(std::string_view url) {
  // A forced failure returns before the URL is recorded, so opened_urls() doesn't show it and
  // on_open_url isn't called.
  if (open_url_failure) return fail(*open_url_failure);
  {
    std::lock_guard lk(mu_);
    opened_.emplace_back(url);
  }
  // Called after the lock is released, because the callback may use opened_urls() or emit(), which
  // take the same non-recursive mutex.
  if (on_open_url) on_open_url(std::string(url));
  return {};
}

std::vector<std::string> FakeShell::opened_urls() const {
  std::lock_guard lk(mu_);
  return opened_;
}

std::vector<std::pair<std::string, Json>> FakeShell::events() const {
  std::lock_guard lk(mu_);
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& e : events_) out.emplace_back(e.name, e.payload);
  return out;
}

std::vector<std::pair<std::string, Json>> FakeShell::events_to(std::string_view label) const {
  std::lock_guard lk(mu_);
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& e : events_)
    if (!e.window || *e.window == label) out.emplace_back(e.name, e.payload);
  return out;
}

Status FakeShell::tray_create(platform::TraySpec spec) {
  if (!desktop) return platform::Shell::tray_create(std::move(spec));
  if (tray_failure) return fail(*tray_failure);
  // There is one icon slot, so a second create replaces the first icon. trays_created counts both.
  tray = std::move(spec);
  ++trays_created;
  return {};
}

Status FakeShell::tray_set_menu(std::string_view id, std::vector<platform::MenuEntry> menu) {
  if (!desktop) return platform::Shell::tray_set_menu(id, std::move(menu));
  if (tray_failure) return fail(*tray_failure);
  if (!tray_exists(id)) return fail("no such tray icon");
  tray->menu = std::move(menu);
  return {};
}

bool FakeShell::tray_remove(std::string_view id) {
  if (!tray_exists(id)) return false;
  tray.reset();
  return true;
}

Status FakeShell::shortcut_register(std::string_view accelerator, std::function<void()> on_press) {
  if (!desktop) return platform::Shell::shortcut_register(accelerator, std::move(on_press));
  VQ_TRY(platform::parse_accelerator(accelerator));
  shortcuts.emplace_back(std::string(accelerator), std::move(on_press));
  return {};
}

Status FakeShell::shortcuts_unregister_all() {
  shortcuts.clear();
  return {};
}

Result<std::optional<fs::path>> FakeShell::choose_path(const platform::ChooserRequest& request) {
  if (!desktop) return platform::Shell::choose_path(request);
  {
    // The request is recorded even when on_choose is unset. The lock ends with this block, so
    // on_choose may call back into the shell.
    std::lock_guard lk(mu_);
    chooser_requests_.push_back(request);
  }
  if (!on_choose) return std::optional<fs::path>();
  return on_choose(request);
}

std::vector<platform::ChooserRequest> FakeShell::chooser_requests() const {
  std::lock_guard lk(mu_);
  return chooser_requests_;
}

bool process_alive(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return false;
  // The state letter follows the process name, which stands in parentheses and may itself hold
  // spaces or parentheses, hence the search for the last one. In "7 (a) b) S" it is at index 7, so
  // the state is at index 9.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

std::vector<int> process_ids_with(std::string_view token) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    // Entries that are not processes, such as "self", convert to 0 and are dropped below.
    int pid = std::atoi(e.path().filename().c_str());
    // a process that ends while it is read gives an error, not a command line
    auto cmdline = read_file(e.path() / "cmdline");
    // The kernel separates arguments with NUL bytes, so a token containing a space doesn't match
    // across two arguments.
    if (pid > 0 && cmdline && cmdline->find(token) != std::string::npos) found.push_back(pid);
  }
  return found;
}

int processes_with(std::string_view token) { return static_cast<int>(process_ids_with(token).size()); }

std::string own_mark(std::string_view base) { return fmt::format("{}{}", base, ::getpid()); }

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Asks once more at the deadline, so a state reached during the last sleep still counts.
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

PendingCall make_call(std::string name, std::optional<Json> args, platform::Caller caller) {
  // A promise can only be moved, so the lambda shares it through a pointer; this keeps the lambda
  // copyable and the promise alive until the answer comes.
  auto promise = std::make_shared<std::promise<Answer>>();
  PendingCall call;
  call.answer = promise->get_future();
  call.invocation.name = std::move(name);
  call.invocation.args = std::move(args);
  call.invocation.caller = std::move(caller);
  // Must be called at most once: a second set_value on the same promise throws.
  call.invocation.respond = [promise](bool ok, Json value) { promise->set_value(Answer{ok, std::move(value)}); };
  return call;
}

}  // namespace velquin::testing

namespace velquin::testing {

LoopbackSocket::LoopbackSocket(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool LoopbackSocket::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error result instead of a SIGPIPE that would end
    // the test process. The kernel may take only part of the bytes, so the loop sends the rest.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string LoopbackSocket::read_all() {
  std::string out;
  char buf[8192];
  // Ends on a read error as well as on the peer's close, and keeps what came before.
  for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::string raw_http(int port, std::string_view request) {
  LoopbackSocket socket(port);
  if (!socket.connected() || !socket.send(request)) return {};
  return socket.read_all();
}

int port_of(std::string_view url) {
  auto colon = url.find(':', url.find("//") + 2);
  return std::atoi(std::string(url.substr(colon + 1)).c_str());
}

}  // namespace velquin::testing
