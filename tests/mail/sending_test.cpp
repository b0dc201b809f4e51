// Sending mail: prepare, confirm, send and report against the Gmail stand-in and a real SMTP
// server (aiosmtpd over implicit TLS with XOAUTH2) whose copies land in dovecot's Sent folder;
// the journal across a lost outcome; and the drafts that are refused before anything is built.
#include <gtest/gtest.h>

#include <fstream>

#include "mail_fixture.h"

namespace velquin::testing {
namespace {

// aiosmtpd serving implicit TLS with the test CA's certificate; what it accepted, one JSON a line.
class SmtpPeer : public NodeStandIn {
 public:
  // The base class starts the Python server with these arguments while it is being constructed,
  // before record_ is set, so args is static and takes all it needs as parameters.
  SmtpPeer(const fs::path& certs, const MailStandIn& tokens, const fs::path& record, std::vector<std::string> extra = {})
      : NodeStandIn("/usr/bin/python3", args(certs, tokens, record, std::move(extra))), record_(record) {}

  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(base().substr(base().rfind(':') + 1))); }

  // Reads the record file from the start on each call. A file that does not exist yet gives an
  // empty list, so an empty result means that nothing was recorded, and a line that is not JSON
  // throws.
  std::vector<Json> received() const {
    std::vector<Json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

 private:
  static std::vector<std::string> args(const fs::path& certs, const MailStandIn& tokens, const fs::path& record,
                                       std::vector<std::string> extra) {
    std::vector<std::string> a = {std::string(VELQUIN_SOURCE_DIR) + "/testing/fake-mail/smtp_server.py",
                                  "--cert", (certs / "server.crt").string(), "--key", (certs / "server.key").string(),
                                  "--token-url", tokens.base() + "/tokeninfo", "--record", record.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  fs::path record_;
};

// Text that does not decode becomes an empty string, so a test searching it for an expected header
// fails with an ordinary message instead of an exception.
std::string decoded_raw(const std::string& raw) { return base64url_decode_strict(raw).value_or(""); }

std::string decoded_base64(const Json& text) { return base64_decode(text.get<std::string>()).value_or(""); }

// Builds a valid draft and replaces whole top-level fields with those given. An array is replaced,
// not extended: passing "to" as an empty array leaves no recipient, while subject and body keep
// their defaults.
Json draft(Json over = Json::object()) {
  Json d = {{"to", {"ann@example.org"}}, {"subject", "Отчёт за март"}, {"body", "Добрый день!\nОтчёт во вложении.\n"}};
  for (auto& [k, v] : over.items()) d[k] = v;
  return d;
}

// Returns a snapshot of the stored deliveries, so a test has to call it again after an action to
// see the change. A vault that cannot be loaded reads as an empty journal.
std::vector<Delivery> journal(MailWorld& world) { return load_mail_vault(world.ctx, kAccount).value_or(Vault{}).deliveries; }

// Runs the change on every delivery of the account and saves the whole vault back, so a callback
// meant for one entry must pick it out itself. The vault must already be loadable, because the
// result is dereferenced unchecked. A failed save ends only this helper, not the calling test.
void edit_journal(MailWorld& world, const std::function<void(Delivery&)>& change) {
  auto vault = *load_mail_vault(world.ctx, kAccount);
  for (auto& d : vault.deliveries) change(d);
  ASSERT_TRUE(save_mail_vault(world.ctx, kAccount, vault));
}

// A mailbox connected through the broker with the right to send.
std::string connect_sender(MailWorld& world, std::string_view provider, bool allow_send = true) {
  // The broker has to offer the provider as ready before the connect action below asks for it.
  world.stand_in.control({{"broker", {{"pendingClaims", 0}, {"status", "ready"}, {"grantRights", nullptr},
                                      {"providers", Json::array({{{"provider", provider}, {"ready", true}}})}}}});
  auto connected = world.run({{"action", "connect"}, {"provider", provider}, {"allowSend", allow_send}});
  // A function that returns a value cannot use ASSERT, so the failure is added by hand and an
  // empty id is returned. Callers check for the empty id before they go on.
  if (!connected || (*connected)["mailboxes"].empty()) {
    ADD_FAILURE() << (connected ? connected->dump() : connected.error().message);
    return {};
  }
  // One world may hold mailboxes of both providers, as in the test of failed sends, so the id is
  // chosen by provider and not by position.
  for (const auto& m : (*connected)["mailboxes"])
    if (m["provider"] == provider) return m["id"];
  return {};
}

// Counts by path alone, over all requests since the world was made. Tests compare it before and
// after an action to show whether anything reached the provider.
std::size_t gmail_sends(const MailStandIn& s) {
  std::size_t n = 0;
  for (const auto& r : s.requests())
    if (r["path"] == "/gmail/v1/users/me/messages/send") ++n;
  return n;
}

TEST(MailSending, PreparesConfirmsSendsAndReportsThroughGmail) {
  MailWorld world;
  std::string box = connect_sender(world, "google");
  ASSERT_FALSE(box.empty());
  Json d = draft({{"cc", {"bob@example.org", "ann@example.org"}},
                  {"bcc", {"hidden@example.org"}},
                  {"inReplyTo", "CAF1234@mail.example.org"},
                  {"threadId", "thread-17"}});
  auto prepared = world.run({{"action", "prepare_send"}, {"mailboxId", box}, {"draft", d}});
  ASSERT_TRUE(prepared) << prepared.error().message;
  std::string id = (*prepared)["deliveryId"];
  EXPECT_EQ(id.size(), 43u);
  EXPECT_EQ((*prepared)["status"], "prepared");
  EXPECT_EQ((*prepared)["from"], "user@example.com");
  EXPECT_EQ((*prepared)["bcc"], Json::array({"hidden@example.org"}));
  EXPECT_EQ((*prepared)["subject"], "Отчёт за март");
  EXPECT_GT((*prepared)["expiresAt"].get<std::uint64_t>(), unix_time_now());

  // The journal is read directly to check what will be submitted, which the answer to prepare_send
  // shows only in part.
  auto stored = journal(world);
  ASSERT_EQ(stored.size(), 1u);
  // The envelope lists "to", then "cc", then "bcc", and keeps the first place of a repeated
  // address: four addresses were given and three remain.
  EXPECT_EQ(stored[0].recipients, (std::vector<std::string>{"ann@example.org", "bob@example.org", "hidden@example.org"}));
  EXPECT_EQ(stored[0].thread_id, "thread-17");
  std::string message = decoded_raw(stored[0].raw);
  // The delivery id doubles as the left part of Message-Id, and the domain is that of the sender,
  // so the message can be tied to its journal entry.
  EXPECT_NE(message.find("Message-Id: <" + id + "@example.com>"), std::string::npos) << message;
  // The draft gives the id without angle brackets and the builder adds them. The same id fills
  // References, which mail programs use for threading.
  EXPECT_NE(message.find("In-Reply-To: <CAF1234@mail.example.org>"), std::string::npos) << message;
  EXPECT_NE(message.find("References: <CAF1234@mail.example.org>"), std::string::npos) << message;
  // Gmail takes its blind copies from the message itself.
  EXPECT_NE(message.find("Bcc: hidden@example.org"), std::string::npos) << message;
  EXPECT_NE(message.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << message;
  // This word opens both the subject and the second line of the body, so one search covers the
  // header and the text.
  EXPECT_EQ(message.find("Отчёт"), std::string::npos) << "header and body text outside ASCII is encoded";

  auto status = world.run({{"action", "send_status"}, {"mailboxId", box}, {"deliveryId", id}});
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["status"], "prepared");
  // The preview returns the body as it was typed, with plain line feeds. Only the built message
  // has its line endings changed, as the copy read back below shows.
  EXPECT_EQ((*status)["preview"]["body"], d["body"]);
  EXPECT_EQ((*status)["preview"]["bcc"], d["bcc"]);

  // Preparing is not consent: without "confirmed" the send is refused and the delivery stays
  // prepared, so the confirmed send further down still works.
  auto unconfirmed = world.run({{"action", "send"}, {"mailboxId", box}, {"deliveryId", id}});
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().message, "Подтвердите подготовленное письмо перед отправкой");
  // A send that carries a draft is refused even when confirmed. What goes out is the message
  // stored at preparation, so its text cannot be swapped between the preview and the confirmation.
  auto changed = world.run({{"action", "send"}, {"mailboxId", box}, {"deliveryId", id}, {"confirmed", true}, {"draft", d}});
  ASSERT_FALSE(changed);
  EXPECT_EQ(gmail_sends(world.stand_in), 0u);

  auto sent = world.run({{"action", "send"}, {"mailboxId", box}, {"deliveryId", id}, {"confirmed", true}});
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ((*sent)["status"], "accepted");
  ASSERT_TRUE((*sent)["messageId"].is_string());
  std::string gmail_id = (*sent)["messageId"];
  Json send_body;
  for (const auto& r : world.stand_in.requests())
    if (r["path"] == "/gmail/v1/users/me/messages/send") send_body = Json::parse(r["body"].get<std::string>());
  // The submitted message is identical to the one stored at preparation; it is not built a second
  // time.
  EXPECT_EQ(send_body["raw"], stored[0].raw);
  EXPECT_EQ(send_body["threadId"], "thread-17");

  // Repeating a finished send succeeds and answers from the journal. The count stays at one, so a
  // caller that lost the first answer can ask again without a second message going out.
  auto again = world.run({{"action", "send"}, {"mailboxId", box}, {"deliveryId", id}, {"confirmed", true}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["status"], "accepted");
  EXPECT_EQ(gmail_sends(world.stand_in), 1u);
  auto after = world.run({{"action", "send_status"}, {"mailboxId", box}, {"deliveryId", id}});
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["messageId"], gmail_id);
  EXPECT_FALSE(after->contains("preview"));
  // The earlier snapshot still holds the old content, so the journal is read again. After
  // acceptance the entry keeps its id and outcome but drops the message, the recipients and the
  // preview.
  stored = journal(world);
  EXPECT_TRUE(stored[0].raw.empty());
  EXPECT_TRUE(stored[0].recipients.empty());
  EXPECT_FALSE(stored[0].preview);

  // The copy in Sent went out without its blind copy.
  auto sent_list = world.run({{"action", "list"}, {"mailboxId", box}, {"filter", "sent"}});
  ASSERT_TRUE(sent_list) << sent_list.error().message;
  ASSERT_FALSE((*sent_list)["items"].empty());
  auto copy = world.run({{"action", "message"}, {"mailboxId", box}, {"messageId", gmail_id}});
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ((*copy)["subject"], "Отчёт за март");
  // Each line feed of the draft has become a carriage return and line feed, the line ending that
  // mail messages use.
  EXPECT_EQ((*copy)["body"], "Добрый день!\r\nОтчёт во вложении.\r\n");

  // Another mailbox of the account does not find this delivery.
  Mailbox other = world.add_mailbox("google", "other@example.com");
  for (std::string action : {"send_status", "cancel_send"}) {
    auto foreign = world.run({{"action", action}, {"mailboxId", other.id}, {"deliveryId", id}});
    EXPECT_FALSE(foreign) << action;
  }
}

TEST(MailSending, SubmitsOverSmtpWithTheBlindCopyInTheEnvelopeOnlyAndTheCopyLandsInSent) {
  MailWorld world;
  Dovecot imap(world.stand_in);
  ASSERT_TRUE(imap.ready()) << imap.failure();
  world.use_imap(imap);
  fs::path record = world.data.path() / "smtp.jsonl";
  // The SMTP server takes its certificate from dovecot's folder and puts copies in dovecot's Sent
  // Maildir, so dovecot has to be ready first. The owner is passed because the files must belong
  // to the user that dovecot reads them as.
  SmtpPeer smtp(imap.server().folder(), world.stand_in, record,
                {"--sent-maildir", imap.server().maildir_folder("Sent").string(), "--maildir-owner", imap.server().owner()});
  ASSERT_TRUE(smtp.running());
  // The host and port must point at the local server before the send. The port is known only once
  // the server is running, hence the check above.
  world.ctx.settings.yandex_smtp_host = "127.0.0.1";
  world.ctx.settings.yandex_smtp_port = smtp.port();
  std::string box = connect_sender(world, "yandex");
  ASSERT_FALSE(box.empty());

  // The body mixes both line endings, starts one line with a dot, which SMTP requires the sender
  // to double and the receiver to strip, and has one line of over 120 characters. The copy read at
  // the end must show all three lines whole.
  std::string body = "Строка один\r\n.точка в начале строки\nи длинная строка " + std::string(120, 'x') + "\n";
  auto prepared = world.run({{"action", "prepare_send"}, {"mailboxId", box},
                             {"draft", draft({{"subject", "Ответ по договору"}, {"body", body},
                                              {"cc", {"bob@example.org"}}, {"bcc", {"hidden@example.org"}}})}});
  ASSERT_TRUE(prepared) << prepared.error().message;
  std::string id = (*prepared)["deliveryId"];
  // Unlike the Gmail message, the one built for SMTP does not name the blind recipient at all.
  // That address lives only in the journal's recipient list until the envelope is sent.
  EXPECT_EQ(decoded_raw(journal(world)[0].raw).find("hidden@example.org"), std::string::npos);

  auto sent = world.run({{"action", "send"}, {"mailboxId", box}, {"deliveryId", id}, {"confirmed", true}});
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ((*sent)["status"], "accepted");
  // SMTP acceptance brings no mailbox id for the message, so the copy is looked up by subject
  // further down.
  EXPECT_TRUE((*sent)["messageId"].is_null());

  auto received = smtp.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["user"], "user@example.com");
  EXPECT_EQ(received[0]["from"], "user@example.com");
  // The envelope must still name the blind recipient, or that person would get nothing. The next
  // checks show that the data itself does not.
  EXPECT_EQ(received[0]["to"], Json::array({"ann@example.org", "bob@example.org", "hidden@example.org"}));
  std::string data = decoded_base64(received[0]["data"]);
  EXPECT_EQ(data.find("hidden@example.org"), std::string::npos) << data;
  EXPECT_NE(data.find("Cc: bob@example.org"), std::string::npos) << data;
  // Visits each line feed in the transmitted data and requires a carriage return before it. The
  // body was given with bare line feeds too, so this shows that they were converted.
  for (std::size_t at = data.find('\n'); at != std::string::npos; at = data.find('\n', at + 1))
    ASSERT_EQ(data[at - 1], '\r') << "a bare line feed at " << at;

  auto sent_folder = world.run({{"action", "list"}, {"mailboxId", box}, {"filter", "sent"}});
  ASSERT_TRUE(sent_folder) << sent_folder.error().message;
  std::string copy_id;
  for (const auto& item : (*sent_folder)["items"])
    if (item["subject"] == "Ответ по договору") copy_id = item["id"];
  ASSERT_FALSE(copy_id.empty()) << sent_folder->dump();
  auto copy = world.run({{"action", "message"}, {"mailboxId", box}, {"messageId", copy_id}});
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ((*copy)["body"], "Строка один\r\n.точка в начале строки\r\nи длинная строка " + std::string(120, 'x') + "\r\n");
}

TEST(MailSending, RefusesDraftsItCannotSendAsGivenBeforeAnythingIsStored) {
  MailWorld world;
  std::string box = connect_sender(world, "google");
  ASSERT_FALSE(box.empty());
  // The loop puts r0 to r49 in the first list and r50 alone in the second. Inserting the first
  // list in front then gives 51 distinct addresses, r0 to r50, one over the limit.
  std::vector<std::string> fifty, fifty_one;
  for (int i = 0; i < 51; ++i) (i < 50 ? fifty : fifty_one).push_back(fmt::format("r{}@example.org", i));
  fifty_one.insert(fifty_one.begin(), fifty.begin(), fifty.end());
  const std::string recipients = "Укажите от 1 до 50 получателей";
  const std::string texts = "Укажите тему до 255 байт и текст письма до 256 КБ";
  const std::string address = "Укажите корректный email получателя";
  const std::string reply = "Некорректные заголовки ответа";
  // Sizes sit one past their limit: 262145 bytes is 256 * 1024 + 1, and 243 letters plus the 12
  // characters of "@example.org" make 255. The line break cases try to smuggle in a Bcc header and
  // must be refused, not cleaned up.
  struct Case {
    std::string name;
    Json draft;  // null: no draft at all
    std::string error;
  } cases[] = {
      {"no_draft", nullptr, "Не указан черновик письма"},
      {"copies_without_to", draft({{"to", Json::array()}, {"cc", {"bob@example.org"}}}), recipients},
      {"fifty_one_recipients", draft({{"to", fifty_one}}), recipients},
      {"line_break_in_subject", draft({{"subject", "Hi\r\nBcc: evil@example.net"}}), texts},
      {"tab_in_subject", draft({{"subject", "a\tb"}}), texts},
      {"blank_subject", draft({{"subject", " \u3000 "}}), texts},
      {"subject_of_256_bytes", draft({{"subject", std::string(256, 's')}}), texts},
      {"blank_body", draft({{"body", "\n \t"}}), texts},
      {"control_in_body", draft({{"body", "ring\x07"}}), texts},
      {"body_over_256_kib", draft({{"body", std::string(262145, 'b')}}), texts},
      {"header_in_address", draft({{"to", {"ann@example.org\r\nBcc: evil@example.net"}}}), address},
      {"display_name", draft({{"to", {"Ann <ann@example.org>"}}}), address},
      {"two_in_one", draft({{"to", {"ann@example.org, bob@example.org"}}}), address},
      {"non_ascii", draft({{"to", {"анна@example.org"}}}), address},
      {"no_at", draft({{"cc", {"ann.example.org"}}}), address},
      {"address_of_255_bytes", draft({{"bcc", {std::string(243, 'a') + "@example.org"}}}), address},
      {"reply_id_in_brackets", draft({{"inReplyTo", "<id@example.org>"}}), reply},
      {"reply_id_with_header", draft({{"inReplyTo", "id@example.org\r\nBcc: evil@example.net"}}), reply},
      {"reply_id_without_at", draft({{"inReplyTo", "id.example.org"}}), reply},
      {"thread_with_dot", draft({{"threadId", "a.b"}}), reply},
      {"thread_of_129", draft({{"threadId", std::string(129, 't')}}), reply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = {{"action", "prepare_send"}, {"mailboxId", box}};
    // A null draft leaves the field out of the request altogether.
    if (!c.draft.is_null()) request["draft"] = c.draft;
    auto refused = world.run(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.error);
  }
  // None of the refused drafts has left an entry, so a refusal cannot use up room in the journal.
  EXPECT_TRUE(journal(world).empty());

  // The edges that pass: 50 recipients with one given twice, 255 bytes of subject, 256 KiB of body,
  // an address of 254 bytes; the repeated address is one envelope recipient.
  std::vector<std::string> to(fifty.begin(), fifty.begin() + 48);
  // With r0 to r47 this makes 49 addresses in "to", and the blind copy below makes 50. Only 49 are
  // distinct, because r0 appears twice.
  to.push_back("r0@example.org");
  // Each value sits exactly on its limit: 242 + 12 = 254 bytes of address, 255 of subject and
  // 262144 = 256 * 1024 of body.
  auto edges = world.run({{"action", "prepare_send"}, {"mailboxId", box},
                          {"draft", draft({{"to", to}, {"bcc", {std::string(242, 'a') + "@example.org"}},
                                           {"subject", std::string(255, 's')}, {"body", std::string(262144, 'b')}})}});
  ASSERT_TRUE(edges) << edges.error().message;
  EXPECT_EQ(journal(world)[0].recipients.size(), 49u);

  // A mailbox of the user's own client has no send right.
  Mailbox own = world.add_mailbox("google", "own@example.com");
  // The draft is the valid default one, so only the missing right can cause this refusal.
  auto no_right = world.run({{"action", "prepare_send"}, {"mailboxId", own.id}, {"draft", draft()}});
  ASSERT_FALSE(no_right);
  EXPECT_EQ(no_right.error().message, "Сначала разрешите отправку при подключении почты в настройках");
}

// A secret store that refuses the writes a test chooses, as a store failing at that moment would.
class FlakyStore : public platform::SecretStore {
 public:
  // Reads and removals go straight to this store, so after a refused write a reader still sees the
  // last version that was accepted.
  std::shared_ptr<platform::SecretStore> inner = platform::make_memory_secret_store();
  // Receives the whole text being written, so a test can refuse by the state of a delivery inside
  // it. By default nothing is refused.
  std::function<bool(std::string_view)> refuse = [](std::string_view) { return false; };
  // Holds only accepted writes, oldest first, so its last element is what a restarted program
  // would find.
  std::vector<std::string> saved;
  Result<std::optional<std::string>> get(std::string_view s, std::string_view t) override { return inner->get(s, t); }
  // The refusal comes before the text is noted or passed on, so a refused write changes neither
  // list nor store.
  Status set(std::string_view s, std::string_view t, std::string_view u, std::string_view secret) override {
    if (refuse(secret)) return fail("refused");
    saved.emplace_back(secret);
    return inner->set(s, t, u, secret);
  }
  Result<bool> remove(std::string_view s, std::string_view t) override { return inner->remove(s, t); }
};

TEST(MailSending, AnOutcomeThatWasNeverRecordedIsNeverSubmittedAgain) {
  MailWorld world;
  auto store = std::make_shared<FlakyStore>();
  // The store has to be in place before the mailbox is connected, so that the vault is kept in it
  // from the start. The test keeps its own pointer to change the refusal later.
  world.ctx.secrets = store;
  std::string box = connect_sender(world, "google");
  ASSERT_FALSE(box.empty());
  auto prepared = world.run({{"action", "prepare_send"}, {"mailboxId", box}, {"draft", draft()}});
  ASSERT_TRUE(prepared) << prepared.error().message;
  std::string id = (*prepared)["deliveryId"];

  // The program stops (here: its store fails) after the provider took the message and before
  // the outcome is written: the journal still says "submitting".
  store->refuse = [](std::string_view text) { return text.find(R"("state":"accepted")") != std::string_view::npos; };
  // Drops the writes made while connecting and preparing, so that what is found below was written
  // by the send itself.
  store->saved.clear();
  auto sent = world.run({{"action", "send"}, {"mailboxId", box}, {"deliveryId", id}, {"confirmed", true}});
  // The send reports an error although the provider has the message, because an outcome that was
  // not stored cannot be promised to the caller. The text warns against sending again.
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "Результат отправки не сохранён. Проверьте Отправленные; не отправляйте письмо повторно");
  ASSERT_FALSE(store->saved.empty());
  EXPECT_NE(store->saved.back().find(R"("state":"submitting")"), std::string::npos) << "saved before the network";
  EXPECT_EQ(gmail_sends(world.stand_in), 1u);
  store->refuse = [](std::string_view) { return false; };

  // The store works again, yet neither attempt submits. An entry left in "submitting" is answered
  // as "unknown", since the message may or may not have gone out, and the request count below
  // stays at one.
  for (int i = 0; i < 2; ++i) {
    auto again = world.run({{"action", "send"}, {"mailboxId", box}, {"deliveryId", id}, {"confirmed", true}});
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ((*again)["status"], "unknown");
  }
  auto status = world.run({{"action", "send_status"}, {"mailboxId", box}, {"deliveryId", id}});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], "unknown");
  EXPECT_FALSE(status->contains("preview"));
  // Cancelling is answered without an error but cannot change the outcome: a message that may have
  // left is not reported as cancelled.
  auto cancel = world.run({{"action", "cancel_send"}, {"mailboxId", box}, {"deliveryId", id}});
  ASSERT_TRUE(cancel);
  EXPECT_EQ((*cancel)["status"], "unknown");
  EXPECT_EQ(gmail_sends(world.stand_in), 1u);
  // Preparing again prunes nothing that may have gone out, and disconnecting keeps it too.
  ASSERT_TRUE(world.run({{"action", "prepare_send"}, {"mailboxId", box}, {"draft", draft()}}));
  // Two entries exist now. Disconnecting cancels the one that was only prepared and leaves the one
  // in "submitting" as it was, so the trace of a possible send outlives the mailbox.
  ASSERT_TRUE(world.run({{"action", "disconnect"}, {"mailboxId", box}}));
  auto kept = journal(world);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].state, "submitting");
  EXPECT_EQ(kept[1].state, "cancelled");

  // A failed first save sends nothing at all.
  MailWorld second;
  // A new world starts with no send requests and an empty journal, so the zero count below
  // concerns this send alone.
  auto refusing = std::make_shared<FlakyStore>();
  second.ctx.secrets = refusing;
  std::string other = connect_sender(second, "google");
  auto next = second.run({{"action", "prepare_send"}, {"mailboxId", other}, {"draft", draft()}});
  ASSERT_TRUE(next);
  // This time the write that marks the delivery as "submitting" is refused. That write comes
  // before the network call, so its failure stops the send.
  refusing->refuse = [](std::string_view text) { return text.find(R"("state":"submitting")") != std::string_view::npos; };
  auto unsaved = second.run({{"action", "send"}, {"mailboxId", other}, {"deliveryId", (*next)["deliveryId"]}, {"confirmed", true}});
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().message, "Не удалось сохранить почту в системном хранилище");
  EXPECT_EQ(gmail_sends(second.stand_in), 0u);
  // The refused write left the earlier vault in place, so the delivery is still prepared.
  EXPECT_EQ(journal(second)[0].state, "prepared");
}

// The status depends on what is known. "failed" is for a send that was refused or never reached
// the server; a 502, an answer without an id or a connection lost after the data leaves "unknown",
// because the message may have been taken.
TEST(MailSending, AMessageThatCertainlyDidNotLeaveIsRecordedAsFailed) {
  MailWorld world;
  Dovecot imap(world.stand_in);
  ASSERT_TRUE(imap.ready()) << imap.failure();
  world.use_imap(imap);
  fs::path certs = imap.server().folder();
  std::string gmail = connect_sender(world, "google");
  std::string yandex = connect_sender(world, "yandex");
  ASSERT_FALSE(gmail.empty());
  ASSERT_FALSE(yandex.empty());
  SmtpPeer refusing(certs, world.stand_in, world.data.path() / "refusing.jsonl", {"--refuse", "ann@example.org"});
  SmtpPeer dropping(certs, world.stand_in, world.data.path() / "dropping.jsonl", {"--drop-after-data"});
  ASSERT_TRUE(refusing.running() && dropping.running());
  world.ctx.settings.yandex_smtp_host = "127.0.0.1";
  ReservedPort closed;

  struct Case {
    std::string name;
    std::string mailbox;
    // Runs between preparing and sending, so that the fault meets the send and not the
    // preparation.
    std::function<void()> arrange;
    std::string status;
  } cases[] = {
      {"gmail_refuses_the_token", gmail, [&] { world.stand_in.control({{"fail", {{"/gmail/v1/users/me/messages/send", 401}}}}); }, "failed"},
      {"gmail_rate_limit", gmail, [&] { world.stand_in.control({{"fail", {{"/gmail/v1/users/me/messages/send", 429}}}}); }, "failed"},
      {"gmail_server_error", gmail, [&] { world.stand_in.control({{"fail", {{"/gmail/v1/users/me/messages/send", 502}}}}); }, "unknown"},
      {"gmail_answers_without_id",
       gmail,
       [&] {
         // Clears the error set by the previous case, so the request succeeds but the reply
         // carries an empty id. Without an id there is no proof of acceptance.
         world.stand_in.control({{"fail", Json::object()}, {"gmail", {{"messages", Json::array()}, {"sendReply", {{"id", ""}}}}}});
       },
       "unknown"},
      {"gmail_unreachable", gmail, [&] { world.ctx.settings.gmail_api_origin = fmt::format("http://127.0.0.1:{}", closed.number()); }, "failed"},
      {"smtp_refuses_a_recipient", yandex, [&] { world.ctx.settings.yandex_smtp_port = refusing.port(); }, "failed"},
      {"smtp_drops_after_the_data", yandex, [&] { world.ctx.settings.yandex_smtp_port = dropping.port(); }, "unknown"},
      {"smtp_unreachable", yandex, [&] { world.ctx.settings.yandex_smtp_port = static_cast<std::uint16_t>(closed.number()); }, "failed"},
      {"smtp_message_damaged",
       yandex,
       [&] {
         world.ctx.settings.yandex_smtp_port = refusing.port();
         // The journal is shared by all cases, and earlier deliveries have a final state by now,
         // so only the one just prepared is damaged. The space and the exclamation mark are
         // outside the base64url alphabet.
         edit_journal(world, [](Delivery& d) {
           if (d.state == "prepared") d.raw = "not base64url!";
         });
       },
       "failed"},
  };
  // The unreachable case overwrites this setting, so the working address is kept here and put back
  // at the start of each round.
  std::string gmail_origin = world.ctx.settings.gmail_api_origin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.ctx.settings.gmail_api_origin = gmail_origin;
    auto prepared = world.run({{"action", "prepare_send"}, {"mailboxId", c.mailbox}, {"draft", draft()}});
    ASSERT_TRUE(prepared) << prepared.error().message;
    c.arrange();
    auto sent = world.run({{"action", "send"}, {"mailboxId", c.mailbox}, {"deliveryId", (*prepared)["deliveryId"]}, {"confirmed", true}});
    // A delivery that failed is still a completed action: the result holds no error, and the
    // outcome is in its status.
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ((*sent)["status"], c.status);
    // Asking again shows that the outcome was written to the journal and was not only part of the
    // first answer.
    auto again = world.run({{"action", "send_status"}, {"mailboxId", c.mailbox}, {"deliveryId", (*prepared)["deliveryId"]}});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["status"], c.status);
    // Removes the injected error so that the next case prepares its message against a working
    // provider.
    world.stand_in.control({{"fail", Json::object()}});
  }
  EXPECT_TRUE(refusing.received().empty());
}

TEST(MailSending, TheJournalExpiresCancelsAndBoundsPreparedMessages) {
  MailWorld world;
  std::string box = connect_sender(world, "google");
  ASSERT_FALSE(box.empty());
  std::vector<std::string> ids;
  // Ten prepared messages fill the journal, and the eleventh below is refused instead of pushing
  // out one the user may still want to send.
  for (int i = 0; i < 10; ++i) {
    auto p = world.run({{"action", "prepare_send"}, {"mailboxId", box}, {"draft", draft()}});
    ASSERT_TRUE(p) << i << ": " << p.error().message;
    ids.push_back((*p)["deliveryId"]);
  }
  auto full = world.run({{"action", "prepare_send"}, {"mailboxId", box}, {"draft", draft()}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "Журнал отправки заполнен. Завершите подготовленные письма");

  // The first expires now: it cannot be sent and loses its preview, but can still be cancelled.
  edit_journal(world, [&](Delivery& d) {
    // An expiry equal to the current second already counts as expired. Two entries are changed:
    // the first is cancelled below, the second stays merely expired, so that the later pruning
    // meets both kinds.
    if (d.id == ids[0] || d.id == ids[1]) d.expires_at = unix_time_now();
  });
  auto late = world.run({{"action", "send"}, {"mailboxId", box}, {"deliveryId", ids[0]}, {"confirmed", true}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Права почты или черновик изменились. Подготовьте письмо заново");
  auto expired = world.run({{"action", "send_status"}, {"mailboxId", box}, {"deliveryId", ids[0]}});
  ASSERT_TRUE(expired);
  // Expiry is judged from the time and is not a state of its own, so the entry still reads as
  // prepared although it can no longer be sent.
  EXPECT_EQ((*expired)["status"], "prepared");
  EXPECT_FALSE(expired->contains("preview"));
  auto cancelled = world.run({{"action", "cancel_send"}, {"mailboxId", box}, {"deliveryId", ids[0]}});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["status"], "cancelled");
  auto missing = world.run({{"action", "cancel_send"}, {"mailboxId", box}, {"deliveryId", "nothing"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Черновик не найден");

  // Preparing again drops the cancelled and the expired ones, and only those.
  ASSERT_TRUE(world.run({{"action", "prepare_send"}, {"mailboxId", box}, {"draft", draft()}}));
  auto kept = journal(world);
  // Ten entries less the cancelled and the expired one, plus the new one, make nine.
  EXPECT_EQ(kept.size(), 9u);
  EXPECT_TRUE(std::none_of(kept.begin(), kept.end(), [&](const Delivery& d) { return d.id == ids[0] || d.id == ids[1]; }));

  // A mailbox reconnected under another grant cannot send what was prepared before.
  edit_journal(world, [](Delivery& d) { d.grant_id = "an-older-grant"; });
  // This entry is neither expired nor cancelled, so the changed grant is the only reason for the
  // refusal.
  auto regranted = world.run({{"action", "send"}, {"mailboxId", box}, {"deliveryId", ids[2]}, {"confirmed", true}});
  ASSERT_FALSE(regranted);
  EXPECT_EQ(regranted.error().message, "Права почты или черновик изменились. Подготовьте письмо заново");
  EXPECT_EQ(gmail_sends(world.stand_in), 0u);
}

}  // namespace
}  // namespace velquin::testing
