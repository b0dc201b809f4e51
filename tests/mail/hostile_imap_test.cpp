// An IMAP server that misbehaves once logged in: the session gives up with an error, promptly and
// without taking in what the server announces.
#include <gtest/gtest.h>

#include "mail_fixture.h"

namespace velquin::testing {
namespace {

TEST(HostileImapServer, OversizedOrMalformedRepliesEndTheRequest) {
  TempDir certs;
  ASSERT_TRUE(make_test_certificates(certs.path()));
  struct Case {
    std::string mode, action, error;
  } cases[] = {
      {"literal", "message", ""},
      {"line", "list", "Не удалось открыть входящие Яндекс Почты"},
      {"nesting", "list", ""},
      {"bad", "list", yandex_imap_auth_error_text({ImapFailure::Bad, {}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ::setenv("HOSTILE_IMAP_CERT", (certs.path() / "server.crt").c_str(), 1);
    ::setenv("HOSTILE_IMAP_KEY", (certs.path() / "server.key").c_str(), 1);
    ::setenv("HOSTILE_IMAP_MODE", c.mode.c_str(), 1);
    NodeStandIn server("testing/fake-mail/hostile_imap.mjs");
    ASSERT_TRUE(server.running());
    MailWorld world;
    ::setenv("VELQUIN_EXTRA_CA_CERT", (certs.path() / "ca.crt").c_str(), 1);
    world.ctx.settings.yandex_imap_port = static_cast<std::uint16_t>(std::stoi(server.base().substr(server.base().rfind(':') + 1)));
    // Far past what the answer takes even on a busy machine: a session that ended only at its
    // timeout would come to it.
    world.ctx.settings.imap_io_timeout = std::chrono::minutes(2);
    Mailbox m = world.add_mailbox("yandex", "user@example.com", "token");
    Json fields = {{"action", c.action}, {"mailboxId", m.id}, {"filter", c.mode == "nesting" ? "sent" : "inbox"}};
    if (c.action == "message") fields["messageId"] = "1:1";
    auto started = std::chrono::steady_clock::now();
    auto r = world.run(fields);
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, world.ctx.settings.imap_io_timeout);
  }
}

}  // namespace
}  // namespace velquin::testing
