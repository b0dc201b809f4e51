// Debian's dovecot as a real IMAP peer for the mail tests and the listing bench: TLS with a test CA
// made by openssl, XOAUTH2 checked against a token endpoint, a Maildir of messages made by a MIME
// library (testing/fake-mail/make_mailbox.py). Needs root (dovecot drops to its own users).
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/base.h"
#include "platform/process/process.h"
#include "support/test_paths.h"

namespace velquin::testing {

inline int run_quiet(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()); }

// A test CA and a server certificate for 127.0.0.1 signed by it, made with openssl in `dir`
// (ca.crt, server.crt, server.key).
inline bool make_test_certificates(const fs::path& dir) {
  std::string make_ca = fmt::format(
      "cd {0} && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=mail-test-ca && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile ext.cnf",
      dir.string());
  return run_quiet(make_ca) == 0;
}

class DovecotServer {
 public:
  // Serves IMAPS on `port` from `dir`, asking `token_origin` + "/tokeninfo" about each token.
  // `bulk`: that many plain messages in INBOX instead of the fixture set.
  DovecotServer(const fs::path& dir, int port, const std::string& token_origin, int bulk = 0) : dir_(dir), port_(port) {
    const fs::path& d = dir_;
    fs::create_directories(d / "run");
    fs::create_directories(d / "state");
    if (!make_test_certificates(d)) return;
    passwd* dv = getpwnam("dovecot");
    if (!dv) return;
    uid_ = dv->pw_uid;
    gid_ = dv->pw_gid;
    fs::path maildir = d / "mail" / "user@example.com";
    std::string make = fmt::format("python3 {}/testing/fake-mail/make_mailbox.py {}{}", VELQUIN_SOURCE_DIR,
                                   maildir.string(), bulk > 0 ? fmt::format(" --bulk {}", bulk) : "");
    if (run_quiet(make) != 0) return;
    run_quiet(fmt::format("chown -R {}:{} {}", uid_, gid_, (d / "mail").string()));
    run_quiet(fmt::format("chmod 755 {}", d.string()));
    write_file(d / "oauth2.conf", fmt::format("tokeninfo_url = {}/tokeninfo?access_token=\nusername_attribute = email\n",
                                              token_origin));
    write_file(d / "dovecot.conf", config(d));
    platform::SpawnSpec spec;
    spec.program = "/usr/sbin/dovecot";
    spec.args = {"-F", "-c", (d / "dovecot.conf").string()};
    spec.in = platform::Stdio::Null;
    spec.out = platform::Stdio::Null;
    spec.err = platform::Stdio::Null;
    auto child = platform::spawn_process(spec);
    if (!child) return;
    child_ = *child;
    for (int i = 0; i < 200 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ready_ = listening();
  }

  ~DovecotServer() {
    if (child_.pid > 0) platform::end_process_tree(child_);
  }

  bool ready() const { return ready_; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  fs::path ca() const { return dir_ / "ca.crt"; }
  fs::path folder() const { return dir_; }
  // The Maildir folder of a mailbox other than INBOX, and who owns its files.
  fs::path maildir_folder(std::string_view name) const { return dir_ / "mail" / "user@example.com" / ("." + std::string(name)); }
  std::string owner() const { return fmt::format("{}:{}", uid_, gid_); }
  std::string log() const { return read_file(dir_ / "dovecot.log").value_or(""); }

 private:
  static void write_file(const fs::path& p, const std::string& text) { (void)atomic_write_file(p, text); }

  bool listening() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::string config(const fs::path& d) const {
    return fmt::format(R"(protocols = imap
listen = 127.0.0.1
base_dir = {0}/run
state_dir = {0}/state
log_path = {0}/dovecot.log
ssl = required
ssl_cert = <{0}/server.crt
ssl_key = <{0}/server.key
auth_mechanisms = xoauth2
mail_location = maildir:{0}/mail/%u
first_valid_uid = {1}
first_valid_gid = {2}
default_internal_user = dovecot
default_internal_group = dovecot
default_login_user = dovenull
passdb {{
  driver = oauth2
  mechanisms = xoauth2
  args = {0}/oauth2.conf
}}
userdb {{
  driver = static
  args = uid={1} gid={2} home={0}/mail/%u
}}
namespace inbox {{
  inbox = yes
  separator = /
  mailbox Sent {{
    special_use = \Sent
  }}
  mailbox Junk {{
    special_use = \Junk
  }}
  mailbox Trash {{
    special_use = \Trash
  }}
  mailbox Archive {{
    special_use = \Archive
  }}
}}
service imap-login {{
  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    port = {3}
    ssl = yes
  }}
}}
protocol imap {{
  mail_max_userip_connections = 200
}}
)",
                       d.string(), uid_, gid_, port_);
  }

  fs::path dir_;
  int port_ = 0;
  unsigned uid_ = 0, gid_ = 0;
  platform::ChildProcess child_;
  bool ready_ = false;
};

}  // namespace velquin::testing
