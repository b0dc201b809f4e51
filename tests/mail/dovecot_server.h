// Debian's dovecot as a real IMAP peer for the mail tests and the listing bench, started by
// testing/fake-mail/dovecot.mjs (TLS with a test CA made by openssl, XOAUTH2 checked against a
// token endpoint, a Maildir of messages made by make_mailbox.py), which the end-to-end tests use
// as well. Needs root (dovecot drops to its own users). A machine where scripts/deps.sh ran has all
// it needs, so a server that does not start is a failure of the test that asked for it, with the
// reason.
#pragma once

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/base.h"
#include "platform/process/process.h"
#include "support/test_paths.h"

namespace velquin::testing {

inline int run_quiet(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()); }

inline std::string dovecot_launcher() { return std::string(VELQUIN_SOURCE_DIR) + "/testing/fake-mail/dovecot.mjs"; }

// A test CA and a server certificate for 127.0.0.1 signed by it, made with openssl in `dir`
// (ca.crt, server.crt, server.key).
inline bool make_test_certificates(const fs::path& dir) {
  return run_quiet(fmt::format("node {} certs {}", dovecot_launcher(), dir.string())) == 0;
}

class DovecotServer {
 public:
  // Serves IMAPS on `port` from `dir`, asking `token_origin` + "/tokeninfo" about each token.
  // `bulk`: that many plain messages in INBOX instead of the fixture set.
  DovecotServer(const fs::path& dir, int port, const std::string& token_origin, int bulk = 0) : dir_(dir), port_(port) {
    platform::SpawnSpec spec;
    spec.program = "node";
    spec.args = {dovecot_launcher(), "serve", dir.string(), std::to_string(port), token_origin, std::to_string(bulk)};
    spec.in = platform::Stdio::Pipe;
    spec.out = platform::Stdio::Pipe;
    spec.err = platform::Stdio::Inherit;
    auto child = platform::spawn_process(spec);
    if (!child) {
      failure_ = "the dovecot launcher could not be started: " + child.error().message;
      return;
    }
    child_ = *child;
    std::string line = first_line();
    ready_ = line == fmt::format("PORT {}", port);
    if (!ready_) failure_ = line.starts_with("FAIL ") ? line.substr(5) : "the dovecot launcher said: " + line;
  }

  ~DovecotServer() {
    if (child_.pid > 0) platform::end_process_tree(child_);
    platform::close_child_pipes(child_);
  }

  bool ready() const { return ready_; }
  // Why the server is not ready, for the test's failure.
  const std::string& failure() const { return failure_; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  fs::path ca() const { return dir_ / "ca.crt"; }
  fs::path folder() const { return dir_; }
  // The Maildir folder of a mailbox other than INBOX, and who owns its files.
  fs::path maildir_folder(std::string_view name) const { return dir_ / "mail" / "user@example.com" / ("." + std::string(name)); }
  std::string owner() const {
    passwd* dv = getpwnam("dovecot");
    return dv ? fmt::format("{}:{}", dv->pw_uid, dv->pw_gid) : "";
  }
  std::string log() const { return read_file(dir_ / "dovecot.log").value_or(""); }

 private:
  // The launcher's one line: "PORT <n>" once the server listens, or "FAIL <reason>". It waits for
  // the server itself, so this only bounds a launcher that hangs.
  std::string first_line() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{child_.stdout_fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      if (::read(child_.stdout_fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line.empty() ? "nothing" : line;
  }

  fs::path dir_;
  int port_ = 0;
  platform::ChildProcess child_;
  bool ready_ = false;
  std::string failure_;
};

}  // namespace velquin::testing
