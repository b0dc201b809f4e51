// The mail records as the front end and the secure store carry them: request reading with the
// reader's own messages, the vault text (duplicate fields, nesting, the store's size limit), the
// Yandex message identifiers and the IMAP quoting of folder names and search text.
#include <gtest/gtest.h>

#include "mail/mail_internal.h"

namespace velquin::mail {
namespace {

// An object needs `account` and `action`. In an array the values go by position and the tail may
// be left out: five of the 22 are enough, while one is refused with its length in the message, not
// the name of the missing field. Values are not converted, so "yes" is no boolean and a single
// address is no list.
TEST(MailRequestReading, ReadsObjectsAndArraysWithTheReadersMessages) {
  struct Case {
    std::string name;
    Json value;
    std::string error;  // empty: read
  } cases[] = {
      {"minimal", {{"account", "a"}, {"action", "status"}}, ""},
      {"missing_action", {{"account", "a"}}, "missing field `action`"},
      {"null_string", {{"account", "a"}, {"action", nullptr}}, "invalid type: null, expected a string"},
      {"number_string", {{"account", "a"}, {"action", 5}}, "invalid type: integer `5`, expected a string"},
      {"bool_field", {{"account", "a"}, {"action", "list"}, {"cacheOnly", "yes"}},
       "invalid type: string \"yes\", expected a boolean"},
      {"unknown_field_ignored", {{"account", "a"}, {"action", "list"}, {"colour", 1}}, ""},
      {"not_a_record", "status", "invalid type: string \"status\", expected struct Request"},
      {"array", Json::array({"a", "list", "", "", nullptr}), ""},
      {"short_array", Json::array({"a"}), "invalid length 1, expected struct Request with 22 elements"},
      {"draft_recipients", {{"account", "a"}, {"action", "send"}, {"draft", {{"to", "x@y"}}}},
       "invalid type: string \"x@y\", expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_mail_request(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // A null `clientSecret` counts as not given, although a null `action` is an error above. A flag
  // that is not sent reads as false.
  auto full = read_mail_request({{"account", "me@velquin"},
                                 {"action", "list"},
                                 {"mailboxId", "m1"},
                                 {"clientSecret", nullptr},
                                 {"allowManage", true},
                                 {"imageUrl", "https://x/y.png"}});
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->mailboxId, "m1");
  EXPECT_FALSE(full->clientSecret);
  EXPECT_TRUE(full->allowManage);
  EXPECT_FALSE(full->allowSend);
  EXPECT_EQ(full->imageUrl, "https://x/y.png");
}

// A mailbox with two deliveries of its own, with most fields filled so that a round trip shows a
// lost one. The list holds copies of `d`, so changing it after the first push leaves d1 prepared
// and without a message id, while d2 takes over everything else, the raw text included.
Vault sample_vault() {
  Vault v;
  v.clients["google"] = {"cid.apps", "sec"};
  Mailbox m;
  m.id = mailbox_id_for("yandex", "User@Yandex.ru");
  m.provider = "yandex";
  m.email = "user@yandex.ru";
  m.client = {"yc", ""};
  m.accessToken = "at";
  m.refreshToken = "rt";
  m.expiresAt = 1900000000;
  m.grantId = "g1";
  m.brokerAccountId = 77;
  m.canManage = true;
  v.mailboxes.push_back(m);
  Delivery d;
  d.id = "d1";
  d.mailbox_id = m.id;
  d.state = "prepared";
  d.raw = "Subject: x\r\n\r\nbody";
  d.recipients = {"a@b"};
  d.preview = Json{{"subject", "x"}};
  v.deliveries.push_back(d);
  d.id = "d2";
  d.state = "sent";
  d.message_id = "mid";
  v.deliveries.push_back(d);
  return v;
}

TEST(MailVaultText, RoundTripsAndRefusesDuplicatesAndDeepNesting) {
  Vault v = sample_vault();
  auto back = deserialize_vault(serialize_vault(v));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->clients, v.clients);
  EXPECT_EQ(back->mailboxes, v.mailboxes);
  // Asserted, not just expected: the lines below index the list, and a shorter one would be read
  // past its end.
  ASSERT_EQ(back->deliveries.size(), 2u);
  EXPECT_EQ(back->deliveries[1].message_id, "mid");
  EXPECT_EQ(*back->deliveries[0].preview, v.deliveries[0].preview);

  // The letter case of the address does not change the id, so one address typed in two ways is one
  // mailbox. The provider does change it.
  EXPECT_EQ(mailbox_id_for("yandex", "User@Yandex.ru"), mailbox_id_for("yandex", "user@yandex.ru"));
  EXPECT_NE(mailbox_id_for("google", "user@yandex.ru"), mailbox_id_for("yandex", "user@yandex.ru"));

  // The first two cases differ in one field: `mailboxes` has to be there even when empty, while a
  // vault without `deliveries` is still read.
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"empty_lists", R"({"clients":{},"mailboxes":[]})", true},
      {"no_mailboxes", R"({"clients":{}})", false},
      {"duplicate_top", R"({"clients":{},"clients":{}})", false},
      {"duplicate_in_mailbox",
       R"({"mailboxes":[{"id":"a","id":"b","provider":"google","email":"e","client":{"clientId":"c","clientSecret":""},"accessToken":"t","refreshToken":"","expiresAt":1}]})",
       false},
      {"negative_expiry",
       R"({"mailboxes":[{"id":"a","provider":"google","email":"e","client":{"clientId":"c","clientSecret":""},"accessToken":"t","refreshToken":"","expiresAt":-1}]})",
       false},
      {"not_json", "{", false},
      {"deep", std::string(200, '[') + std::string(200, ']'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(deserialize_vault(c.text)), c.ok);
  }
}

// Both deliveries belong to the mailbox, but only the prepared one is cancelled and loses its raw
// text. The sent one keeps its state, so the record that it went out is not lost.
TEST(MailVaultText, CancellingAMailboxsDeliveriesDropsTheirMessages) {
  Vault v = sample_vault();
  cancel_mailbox_deliveries(v, v.mailboxes[0].id);
  EXPECT_EQ(v.deliveries[0].state, "cancelled");
  EXPECT_TRUE(v.deliveries[0].raw.empty());
  EXPECT_EQ(v.deliveries[1].state, "sent");
}

TEST(MailVaultStore, KeepsEachAccountApartAndRefusesTextOverTheStoresLimit) {
  MailContext ctx;
  ctx.secrets = platform::make_memory_secret_store();
  ctx.locks = std::make_shared<MailLocks>();
  // The sample vault has to fit in this limit as serialized text, so adding fields to it may call
  // for a higher number here.
  ctx.settings.vault_limit_utf16 = 1280;
  Vault v = sample_vault();
  ASSERT_TRUE(save_mail_vault(ctx, "one@velquin", v));
  // An account with nothing stored loads as an empty vault, not as an error. An empty account
  // name, tried at the end, is an error.
  auto other = load_mail_vault(ctx, "two@velquin");
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_TRUE(other->mailboxes.empty());
  auto mine = load_mail_vault(ctx, "one@velquin");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->mailboxes, v.mailboxes);

  // 1300 characters are over 1280 before the JSON around them is counted.
  Vault big;
  big.clients["google"] = {std::string(1300, 'x'), ""};
  EXPECT_FALSE(save_mail_vault(ctx, "one@velquin", big));
  // Cyrillic text counts in UTF-16 units, not bytes: 600 letters are 1200 bytes but fit.
  Vault cyr;
  std::string name;
  for (int i = 0; i < 600; ++i) name += "ж";
  cyr.clients["yandex"] = {name, ""};
  EXPECT_TRUE(save_mail_vault(ctx, "one@velquin", cyr));
  EXPECT_FALSE(load_mail_vault(ctx, ""));
}

TEST(YandexMessageIds, BuildAndReadBackAndRefuseMalformedOnes) {
  // An inbox message has the bare form, uidvalidity and then uid. Another folder puts its encoded
  // name and one more colon in front, which is how reading back tells them apart.
  EXPECT_EQ(yandex_message_id("INBOX", 5, 7), "5:7");
  std::string sent = yandex_message_id("Отправленные", 9, 12);
  auto back = parse_yandex_message_id(sent);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->folder, "Отправленные");
  EXPECT_EQ(back->uidvalidity, 9u);
  EXPECT_EQ(back->uid, 12u);

  // Both numbers run from 1 to 4294967295, the largest 32-bit value; one more is refused. A
  // leading plus is accepted, a minus or a space is not. The folder's base64 has to come without
  // padding. Building an id does not check the folder name: one with a line feed gets an id, and
  // reading it back is what fails.
  struct Case {
    std::string name, id;
    bool ok;
  } cases[] = {
      {"inbox", "1:2", true},
      {"zero_uid", "1:0", false},
      {"zero_validity", "0:3", false},
      {"too_large", "4294967296:1", false},
      {"max", "4294967295:4294967295", true},
      {"plus_sign", "+1:2", true},
      {"minus_sign", "-1:2", false},
      {"space", "1: 2", false},
      {"empty", "", false},
      {"no_colon", "12", false},
      {"bad_base64", "!!:1:2", false},
      {"padded_base64", "SU5CT1g=:1:2", false},
      {"control_char_folder", yandex_message_id(std::string("a\nb"), 1, 2), false},
      {"four_parts", "QQ:1:2:3", false},
      {"long", std::string(2100, 'A') + ":1:2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(parse_yandex_message_id(c.id)), c.ok);
  }
}

TEST(ImapQuoting, QuotesPlainTextAndLeavesTheRestToLiterals) {
  EXPECT_EQ(imap_quote("INBOX"), "\"INBOX\"");
  // A backslash goes before each quote and each backslash, so nothing inside can close the quoted
  // string early: \c becomes \\c.
  EXPECT_EQ(imap_quote("a \"b\" \\c"), "\"a \\\"b\\\" \\\\c\"");
  // Text that could end the command line or is not plain ASCII goes as a literal.
  EXPECT_FALSE(imap_quote("x\r\nA1 DELETE INBOX"));
  EXPECT_FALSE(imap_quote("Отправленные"));
  // The length is given because a string made from the pointer alone would stop at the zero byte
  // and test a plain "a", which can be quoted.
  EXPECT_FALSE(imap_quote(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace velquin::mail
