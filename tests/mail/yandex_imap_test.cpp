// A Yandex mailbox against a real IMAP server: dovecot over TLS with the test CA, XOAUTH2 checked
// against the stand-in's token endpoint, a Maildir of real messages. Listing with its filters,
// search and pages, reading (which leaves messages unread), attachments, unread counts, the cache,
// and, on a mailbox connected through the broker, the message operations.
#include <gtest/gtest.h>

#include "mail_fixture.h"

namespace velquin::testing {
namespace {

class YandexImap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tokens_ = new MailStandIn();
    imap_ = new Dovecot(*tokens_);
  }
  static void TearDownTestSuite() {
    delete imap_;
    delete tokens_;
  }
  // A fatal failure here makes GoogleTest skip the test body, so the tests need not check the
  // server themselves.
  void SetUp() override { ASSERT_TRUE(imap_->ready()) << imap_->failure(); }
  static MailStandIn* tokens_;
  static Dovecot* imap_;
};
MailStandIn* YandexImap::tokens_ = nullptr;
Dovecot* YandexImap::imap_ = nullptr;

// Keeps the order of the page, so comparing the result checks the order of the messages as well as
// their presence.
std::vector<std::string> subjects(const Json& page) {
  std::vector<std::string> out;
  for (const auto& item : page["items"]) out.push_back(item["subject"]);
  return out;
}

// The pointer leads into the page that was passed in, so the page must outlive it. Null means that
// no item has the subject; of several, the first is returned.
const Json* item_with_subject(const Json& page, std::string_view subject) {
  for (const auto& item : page["items"])
    if (item["subject"] == subject) return &item;
  return nullptr;
}

// A missing message is reported with the whole page and gives an empty id, as ASSERT cannot be
// used in a function that returns a value.
std::string id_of(const Json& page, std::string_view subject) {
  const Json* item = item_with_subject(page, subject);
  if (!item) ADD_FAILURE() << "no message " << subject << " in " << page.dump();
  return item ? (*item)["id"].get<std::string>() : "";
}

TEST_F(YandexImap, ListsFiltersAndSearchesTheMailbox) {
  // The dovecot of this suite checks tokens with the suite's stand-in.
  MailWorld world(imap_);
  Mailbox m = world.add_mailbox("yandex", "user@example.com", tokens_->token_for("user@example.com"));

  auto inbox = world.run({{"action", "list"}, {"mailboxId", m.id}, {"filter", "inbox"}});
  ASSERT_TRUE(inbox) << inbox.error().message;
  EXPECT_EQ(subjects(*inbox), (std::vector<std::string>{"Привет broken", "Вложенные части", "HTML and text", "Счёт за март"}))
      << inbox->dump();
  // A null cursor says that there is no further page.
  EXPECT_TRUE((*inbox)["nextCursor"].is_null());
  const Json* bill = item_with_subject(*inbox, "Счёт за март");
  ASSERT_TRUE(bill);
  EXPECT_EQ((*bill)["unread"], false);
  EXPECT_EQ((*bill)["from"], "Анна Петрова <anna@example.org>");
  // List items leave the body out; it takes the message action to get it.
  EXPECT_FALSE(bill->contains("body"));

  // Each case gives only the fields that differ. The quote in search_is_one_string must stay part
  // of the searched text: if it ended the string, OR ALL would act as search keys. In the period
  // case "before" excludes its own day, as in IMAP, so the two dates cover 6 March only.
  struct Case {
    std::string name;
    Json fields;
    std::vector<std::string> subjects;
  } cases[] = {
      {"unread", {{"filter", "unread"}}, {"Привет broken", "Вложенные части", "HTML and text"}},
      {"starred", {{"filter", "starred"}}, {"HTML and text"}},
      {"sent", {{"filter", "sent"}}, {"Отправленное"}},
      {"spam", {{"filter", "spam"}}, {"Spam offer"}},
      {"trash", {{"filter", "trash"}}, {"Old"}},
      {"archive", {{"filter", "archive"}}, {"Kept"}},
      {"search_cyrillic", {{"query", "вложении"}}, {"Счёт за март"}},
      {"search_is_one_string", {{"query", "x\" OR ALL \""}}, {}},
      {"search_cannot_end_the_command", {{"query", "a)\r\nA9 DELETE INBOX"}}, {}},
      {"period", {{"since", "2024-03-06"}, {"before", "2024-03-07"}}, {"HTML and text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json fields = c.fields;
    fields["action"] = "list";
    fields["mailboxId"] = m.id;
    auto page = world.run(fields);
    if (c.name == "search_cannot_end_the_command") {
      // Control characters never reach the server.
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().message, "Некорректный поисковый запрос");
      continue;
    }
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(subjects(*page), c.subjects);
  }
  auto refused = world.run({{"action", "list"}, {"mailboxId", m.id}, {"filter", "promotions"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Яндекс не передаёт категории «Рассылки» и «Соцсети» через IMAP");
  // A period that ends before it starts is refused, not answered with an empty page.
  auto backwards = world.run({{"action", "list"}, {"mailboxId", m.id}, {"since", "2024-03-07"}, {"before", "2024-03-06"}});
  EXPECT_FALSE(backwards);

  // Served again from the cache on request, and a miss said as such.
  auto cached = world.run({{"action", "list"}, {"mailboxId", m.id}, {"filter", "inbox"}, {"cacheOnly", true}});
  // This works because the same inbox list was fetched at the start of the test.
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ((*cached)["cache"]["saved"], true);
  EXPECT_EQ(subjects(*cached), subjects(*inbox));
  auto miss = world.run({{"action", "list"}, {"mailboxId", m.id}, {"filter", "sent"}, {"query", "zzz"}, {"cacheOnly", true}});
  ASSERT_TRUE(miss);
  // A miss is a successful answer with this single field, so a caller can tell it from an empty
  // page and from an error.
  EXPECT_EQ(*miss, (Json{{"cacheMiss", true}}));
}

TEST_F(YandexImap, ReadsMessagesAndAttachmentsWithoutMarkingThemRead) {
  MailWorld world(imap_);
  Mailbox m = world.add_mailbox("yandex", "user@example.com", tokens_->token_for("user@example.com"));

  auto inbox = world.run({{"action", "list"}, {"mailboxId", m.id}});
  ASSERT_TRUE(inbox) << inbox.error().message;
  const Json* nested = item_with_subject(*inbox, "Вложенные части");
  const Json* broken = item_with_subject(*inbox, "Привет broken");
  const Json* bill = item_with_subject(*inbox, "Счёт за март");
  // All three pointers lead into inbox, which therefore has to stay unchanged until the end of the
  // test.
  ASSERT_TRUE(nested && broken && bill);

  auto message = world.run({{"action", "message"}, {"mailboxId", m.id}, {"messageId", (*nested)["id"]}});
  ASSERT_TRUE(message) << message.error().message;
  // Only the outer text is the body. The text of the enclosed message is not mixed in; that
  // message is listed as an attachment of type message/rfc822.
  EXPECT_EQ((*message)["body"], "outer text\r\n");
  EXPECT_EQ((*message)["unread"], true);
  bool has_inner = false, has_zip = false;
  for (const auto& a : (*message)["attachments"]) {
    has_inner = has_inner || a["type"] == "message/rfc822";
    has_zip = has_zip || a["type"] == "application/zip";
  }
  EXPECT_TRUE(has_inner && has_zip) << (*message)["attachments"].dump();

  // Reading went through a read-only view: the list still shows it unread.
  auto again = world.run({{"action", "list"}, {"mailboxId", m.id}, {"filter", "unread"}});
  ASSERT_TRUE(again);
  EXPECT_TRUE(item_with_subject(*again, "Вложенные части"));

  // Damaged attachment data does not make the message unreadable: the message opens, and the one
  // attachment carries the error mark.
  auto damaged = world.run({{"action", "message"}, {"mailboxId", m.id}, {"messageId", (*broken)["id"]}});
  ASSERT_TRUE(damaged) << damaged.error().message;
  ASSERT_EQ((*damaged)["attachments"].size(), 1u);
  EXPECT_EQ((*damaged)["attachments"][0]["decodingError"], true);

  auto bill_read = world.run({{"action", "message"}, {"mailboxId", m.id}, {"messageId", (*bill)["id"]}});
  ASSERT_TRUE(bill_read) << bill_read.error().message;
  // The attachment is found by its name in decoded form, which also shows that a name outside
  // ASCII is read correctly.
  std::string csv_id;
  for (const auto& a : (*bill_read)["attachments"])
    if (a["name"] == "счёт.csv") csv_id = a["id"];
  ASSERT_FALSE(csv_id.empty()) << (*bill_read)["attachments"].dump();
  auto csv = world.run({{"action", "attachment"}, {"mailboxId", m.id}, {"messageId", (*bill)["id"]}, {"attachmentId", csv_id}});
  ASSERT_TRUE(csv) << csv.error().message;
  EXPECT_EQ(base64_decode((*csv)["base64"].get<std::string>()).value(), "a,b\n1,2\n");
  // The hash is taken over the decoded bytes of the file, not over its base64 text.
  EXPECT_EQ((*csv)["sha256"], sha256_hex(std::string("a,b\n1,2\n")));

  // Ids of no message: a stale validity, a missing UID, a folder the server lacks, no id at all.
  std::string bill_id = (*bill)["id"];
  // An inbox id starts with the folder's validity value, then a colon and the UID. Keeping the
  // real prefix and adding 99999 gives an id that fails only because there is no such message.
  std::string validity = bill_id.substr(0, bill_id.find(':'));
  for (std::string id : {std::string("1:1"), validity + ":99999", yandex_message_id("Нет такой", 1, 1), std::string("x:y")}) {
    auto r = world.run({{"action", "message"}, {"mailboxId", m.id}, {"messageId", id}, {"refresh", true}});
    EXPECT_FALSE(r) << id;
  }

  auto count = world.run({{"action", "unread_count"}});
  ASSERT_TRUE(count) << count.error().message;
  // The three messages of the unread list above. The message opened earlier in this test is among
  // them, so reading it did not lower the count.
  EXPECT_EQ((*count)["count"], 3);

  // A mailbox the vault does not hold is never reached, nor a request for another account.
  auto unknown = world.run({{"action", "list"}, {"mailboxId", "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Почтовый ящик не подключён");
  // The mailbox id is valid here, so the refusal comes from the account named in the request
  // alone.
  auto other = world.run({{"account", "other@velquin.app"}, {"action", "list"}, {"mailboxId", m.id}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "Почта относится к другому аккаунту Velquin. Войдите заново");
  // Comes last because without a signed-in account the world refuses requests even for its own
  // mailbox.
  world.ctx.signed_in_account.reset();
  EXPECT_FALSE(world.run({{"action", "list"}, {"mailboxId", m.id}}));
}

TEST(YandexImapConnection, RefusesAServerItCannotVerifyAndATokenTheServerRefuses) {
  MailStandIn tokens;
  Dovecot imap(tokens);
  ASSERT_TRUE(imap.ready()) << imap.failure();
  MailWorld world(&imap);
  Mailbox m = world.add_mailbox("yandex", "user@example.com", "not-a-token");
  // A copy of the mailbox is kept so that its token can be replaced later and the vault saved
  // again.
  Vault v;
  v.mailboxes = {m};
  auto refused = world.run({{"action", "list"}, {"mailboxId", m.id}});
  ASSERT_FALSE(refused);
  // The expected text is the one for a NO answer from the server, which separates a refused login
  // from a failed connection.
  EXPECT_EQ(refused.error().message, yandex_imap_auth_error_text({ImapFailure::No, {}}));

  ::setenv("VELQUIN_EXTRA_CA_CERT", "/nonexistent", 1);
  // The token is a good one this time, so the failure below can come only from the certificate
  // check, whose extra CA file does not exist.
  v.mailboxes[0].accessToken = tokens.token_for("user@example.com");
  ASSERT_TRUE(save_mail_vault(world.ctx, kAccount, v));
  auto unverified = world.run({{"action", "list"}, {"mailboxId", m.id}});
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().message, "Не удалось проверить защищённое подключение Яндекс Почты");
}

// Starts its own dovecot because the operations change flags and move messages, which would upset
// the lists expected by the tests that share a server.
TEST(YandexImapOperations, ChangeFlagsAndMoveMessagesOfABrokerMailbox) {
  MailWorld world;
  Dovecot imap(world.stand_in);
  ASSERT_TRUE(imap.ready()) << imap.failure();
  world.use_imap(imap);
  world.stand_in.control({{"broker", {{"pendingClaims", 2}, {"status", "ready"}, {"grantRights", nullptr},
                                      {"providers", Json::array({{{"provider", "yandex"}, {"ready", true}}})}}}});

  auto connected = world.run({{"action", "connect"}, {"provider", "yandex"}, {"allowManage", true}});
  ASSERT_TRUE(connected) << connected.error().message;
  // The size is asserted before the first element is used.
  ASSERT_EQ((*connected)["mailboxes"].size(), 1u);
  std::string id = (*connected)["mailboxes"][0]["id"];
  EXPECT_EQ((*connected)["mailboxes"][0]["canManage"], true);
  // Connecting opened one address, the broker's authorization page with the number of this
  // attempt.
  EXPECT_EQ(world.opened.lock()->size(), 1u);
  EXPECT_TRUE(world.opened.lock()->front().starts_with(world.stand_in.base() + "/authorize?attempt="));

  auto inbox = world.run({{"action", "list"}, {"mailboxId", id}});
  ASSERT_TRUE(inbox) << inbox.error().message;
  std::string bill = id_of(*inbox, "Счёт за март");
  std::string html = id_of(*inbox, "HTML and text");
  // The page itself is not needed. The call puts the starred list in the cache, so that the
  // operations below have a saved list to change.
  ASSERT_TRUE(world.run({{"action", "list"}, {"mailboxId", id}, {"filter", "starred"}}));

  ASSERT_TRUE(world.run({{"action", "star"}, {"mailboxId", id}, {"messageId", bill}}));
  ASSERT_TRUE(world.run({{"action", "unstar"}, {"mailboxId", id}, {"messageId", html}}));
  // The saved starred list follows the operations before anything is fetched again.
  auto saved = world.run({{"action", "list"}, {"mailboxId", id}, {"filter", "starred"}, {"cacheOnly", true}});
  ASSERT_TRUE(saved);
  // The unstarred message has left the saved list, but the newly starred one is not added to it;
  // that one appears only when the list is fetched again below.
  EXPECT_TRUE(subjects(*saved).empty());
  auto starred = world.run({{"action", "list"}, {"mailboxId", id}, {"filter", "starred"}});
  ASSERT_TRUE(starred);
  EXPECT_EQ(subjects(*starred), (std::vector<std::string>{"Счёт за март"}));

  ASSERT_TRUE(world.run({{"action", "mark_unread"}, {"mailboxId", id}, {"messageId", bill}}));
  auto count = world.run({{"action", "unread_count"}});
  ASSERT_TRUE(count) << count.error().message;
  // Three messages were unread at first, and the bill, which had been read, makes the fourth.
  EXPECT_EQ((*count)["count"], 4);

  // Moving to trash needs "confirmed", while archiving below does not.
  auto unconfirmed = world.run({{"action", "trash"}, {"mailboxId", id}, {"messageId", html}});
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().message, "Подтвердите перенос письма в удалённые");
  ASSERT_TRUE(world.run({{"action", "trash"}, {"mailboxId", id}, {"messageId", html}, {"confirmed", true}}));
  ASSERT_TRUE(world.run({{"action", "archive"}, {"mailboxId", id}, {"messageId", bill}}));
  auto archive = world.run({{"action", "list"}, {"mailboxId", id}, {"filter", "archive"}});
  ASSERT_TRUE(archive);
  auto archived_subjects = subjects(*archive);
  // Sorted so that the check does not depend on the order of the list. In UTF-8 the Latin "Kept"
  // comes before the Cyrillic subject.
  std::sort(archived_subjects.begin(), archived_subjects.end());
  EXPECT_EQ(archived_subjects, (std::vector<std::string>{"Kept", "Счёт за март"}));
  // An id belongs to the folder it was listed in. After the move the old id finds nothing, so the
  // archived message needs the new id taken from the archive list below.
  auto moved_away = world.run({{"action", "star"}, {"mailboxId", id}, {"messageId", bill}});
  ASSERT_FALSE(moved_away);
  EXPECT_EQ(moved_away.error().message, "Письмо больше не существует");

  std::string archived = id_of(*archive, "Счёт за март");
  ASSERT_TRUE(world.run({{"action", "restore_inbox"}, {"mailboxId", id}, {"messageId", archived}}));
  auto back = world.run({{"action", "list"}, {"mailboxId", id}});
  ASSERT_TRUE(back);
  EXPECT_TRUE(item_with_subject(*back, "Счёт за март"));
  // Restoring brought back only the archived message; the other one stays in the trash.
  EXPECT_FALSE(item_with_subject(*back, "HTML and text"));

  // The mailbox was connected with allowManage but without allowSend. The two rights are separate,
  // so managing messages does not permit sending.
  auto sending = world.run({{"action", "prepare_send"}, {"mailboxId", id}, {"draft", {{"to", {"a@example.org"}}, {"subject", "s"}, {"body", "b"}}}});
  ASSERT_FALSE(sending);
  EXPECT_EQ(sending.error().message, "Сначала разрешите отправку при подключении почты в настройках");

  auto gone = world.run({{"action", "disconnect"}, {"mailboxId", id}});
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_TRUE((*gone)["mailboxes"].empty());
  auto after = world.run({{"action", "list"}, {"mailboxId", id}, {"cacheOnly", true}});
  // Once disconnected, even a request for saved data is an error and not a cache miss, because the
  // mailbox is no longer known.
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace velquin::testing
