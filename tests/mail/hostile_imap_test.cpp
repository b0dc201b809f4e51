// An IMAP server that misbehaves: the session gives up with an error for the reason the server
// gave, without taking in what it announces, and a server that keeps every read alive with a
// byte now and then is ended by the session's own deadline.
#include <gtest/gtest.h>

#include "mail_fixture.h"

namespace velquin::testing {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

class HostileImap {
 public:
  HostileImap(const fs::path& certs, const std::string& mode) : server_(start(certs, mode)) {}
  bool running() const { return server_.running(); }
  std::uint16_t port() const {
    const std::string base = server_.base();
    return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  }

 private:
  static NodeStandIn start(const fs::path& certs, const std::string& mode) {
    ::setenv("HOSTILE_IMAP_CERT", (certs / "server.crt").c_str(), 1);
    ::setenv("HOSTILE_IMAP_KEY", (certs / "server.key").c_str(), 1);
    ::setenv("HOSTILE_IMAP_MODE", mode.c_str(), 1);
    return NodeStandIn("testing/fake-mail/hostile_imap.mjs");
  }
  NodeStandIn server_;
};

class HostileImapServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(make_test_certificates(certs_.path()));
    ::setenv("VELQUIN_EXTRA_CA_CERT", (certs_.path() / "ca.crt").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VELQUIN_EXTRA_CA_CERT"); }
  TempDir certs_;
};

// Why the session ended, as the IMAP client tells it. No single wait may end it (an hour each),
// only the reply itself or the deadline of the whole session.
TEST_F(HostileImapServer, TheSessionEndsForTheReasonTheServerGave) {
  struct Case {
    std::string mode;
    ImapFailure kind;
    std::string detail;
  } cases[] = {
      {"literal", ImapFailure::Protocol, "literal too large"},
      {"line", ImapFailure::Protocol, "reply too large"},
      {"trickle", ImapFailure::Io, "the session's time is up"},
      {"slow-greeting", ImapFailure::Io, "the session's time is up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    HostileImap server(certs_.path(), c.mode);
    ASSERT_TRUE(server.running());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    auto session = imap_connect("127.0.0.1", server.port(), {hours(1), hours(1), deadline});
    ASSERT_TRUE(session);
    std::expected<ImapResponse, ImapError> outcome = std::unexpected(ImapError{});
    if (auto greeting = session->read_greeting(); !greeting) {
      outcome = std::unexpected(greeting.error());
    } else {
      auto login = session->authenticate("XOAUTH2", "eA==");
      ASSERT_TRUE(login && login->status == "OK");
      outcome = session->command("EXAMINE", {"INBOX"});
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, c.kind);
    EXPECT_EQ(outcome.error().detail, c.detail);
  }
}

// What the user reads when a server misbehaves during a request: the text of the step it stalled
// or broke in. The session's deadline is the mail settings' value.
TEST_F(HostileImapServer, ARequestOnAMisbehavingServerEndsWithTheStepsText) {
  struct Case {
    std::string mode, action, filter, error;
  } cases[] = {
      {"literal", "message", "inbox", "Не удалось открыть входящие"},
      {"line", "list", "inbox", "Не удалось открыть входящие Яндекс Почты"},
      {"nesting", "list", "sent", "Почтовая папка не найдена у провайдера"},
      {"bad", "list", "inbox", yandex_imap_auth_error_text({ImapFailure::Bad, {}})},
      {"trickle", "list", "inbox", "Не удалось открыть входящие Яндекс Почты"},
      {"trickle", "message", "inbox", "Не удалось открыть входящие"},
      {"slow-greeting", "list", "inbox", "Некорректный ответ Яндекс Почты"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.action);
    HostileImap server(certs_.path(), c.mode);
    ASSERT_TRUE(server.running());
    MailWorld world;
    ::setenv("VELQUIN_EXTRA_CA_CERT", (certs_.path() / "ca.crt").c_str(), 1);
    world.ctx.settings.yandex_imap_port = server.port();
    world.ctx.settings.imap_io_timeout = hours(1);
    // every stall here is endless: the deadline only has to outlast a TLS handshake on a loaded machine
    world.ctx.settings.imap_session_deadline = milliseconds(4000);
    Mailbox m = world.add_mailbox("yandex", "user@example.com", "token");
    Json fields = {{"action", c.action}, {"mailboxId", m.id}, {"filter", c.filter}};
    if (c.action == "message") fields["messageId"] = "1:1";
    auto r = world.run(fields);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace velquin::testing
