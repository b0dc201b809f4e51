// A Gmail mailbox against the stand-in's REST API: connecting with the user's own OAuth client
// through the browser and the loopback callback, listing with labels and search words, headers
// that fail to load, reading, images of a message, the unread count, token refresh, redirects,
// and the operations of a mailbox connected through the broker.
#include <gtest/gtest.h>

#include "mail_fixture.h"

namespace velquin::testing {
namespace {

std::string raw_message(std::string_view subject, std::string_view html) {
  return fmt::format(
      "From: Shop <shop@example.com>\r\nTo: user@example.com\r\nSubject: {}\r\nDate: Fri, 01 Mar 2024 10:00:00 "
      "+0000\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n{}\r\n",
      subject, html);
}

// The internalDate is in milliseconds and is the same moment as the Date header in raw_message, 1
// March 2024 10:00 UTC, so the two sources agree.
Json gmail_message(std::string id, std::vector<std::string> labels, std::string raw) {
  return {{"id", id}, {"threadId", "t-" + id}, {"labelIds", labels}, {"raw", raw}, {"internalDate", "1709287200000"},
          {"snippet", "snip " + id}};
}

// Keeps the order of the log and matches by prefix, so a query for the messages path also returns
// requests for single messages below it.
Json requests_to(const MailWorld& world, std::string_view prefix) {
  Json out = Json::array();
  for (const auto& r : world.stand_in.requests())
    if (r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
  return out;
}

// Configures the user's own client and connects through the browser.
Result<Json> connect_own_client(MailWorld& world) {
  // The blanks around the client id are deliberate: the connect test expects it back as
  // my-client.apps.
  auto configured = world.run({{"action", "configure"}, {"provider", "google"}, {"clientId", " my-client.apps "},
                               {"clientSecret", "s3cret"}});
  // Returns the configure error as it is, so a test reports the step that failed and not a later
  // connect.
  if (!configured) return configured;
  return world.run({{"action", "connect_local"}, {"provider", "google"}});
}

TEST(GmailMailbox, ConnectsWithTheUsersOwnClientAndReadsTheMailbox) {
  MailWorld world;
  ASSERT_TRUE(world.stand_in.running());
  std::string img = world.stand_in.base() + "/img/pic.png";
  // The set covers one case per message: m1 has an encoded subject and an image, m2 a star, m3
  // answers with status 500, and m4 lacks the INBOX label and must stay out of the inbox list.
  world.stand_in.control(
      {{"gmail",
        {{"unread", 5},
         {"messages", Json::array({gmail_message("m1", {"INBOX", "UNREAD"}, raw_message("=?UTF-8?B?0J/RgNC40LLQtdGC?=",
                                                                                          "<p>Hi <img src=\"" + img + "\"></p>")),
                                   gmail_message("m2", {"INBOX", "STARRED"}, raw_message("Second", "<p>two</p>")),
                                   gmail_message("m3", {"INBOX"}, raw_message("Third", "<p>three</p>")),
                                   gmail_message("m4", {"SENT"}, raw_message("Sent one", "<p>s</p>"))})}}},
       {"fail", {{"/gmail/v1/users/me/messages/m3", 500}}},
       {"images", {{"/img/pic.png", {{"type", "image/png"}, {"size", 100}}},
                   {"/img/huge.png", {{"type", "image/png"}, {"size", 13 * 1024 * 1024}}},
                   {"/img/page.png", {{"type", "text/html"}, {"size", 10}}}}}});

  auto connected = connect_own_client(world);
  ASSERT_TRUE(connected) << connected.error().message;
  ASSERT_EQ((*connected)["mailboxes"].size(), 1u);
  EXPECT_EQ((*connected)["mailboxes"][0]["email"], "user@example.com");
  // Comparing the whole object also proves that the secret itself is not in the answer, which
  // tells just that there is one.
  EXPECT_EQ((*connected)["clients"][0], (Json{{"clientId", "my-client.apps"}, {"hasSecret", true}, {"provider", "google"}}));
  std::string id = (*connected)["mailboxes"][0]["id"];
  auto token_calls = requests_to(world, "/token");
  ASSERT_EQ(token_calls.size(), 1u);
  // The verifier belongs to PKCE: the code from the browser is exchanged together with it, and the
  // client's secret is sent as well.
  EXPECT_NE(token_calls[0]["body"].get<std::string>().find("code_verifier="), std::string::npos);
  EXPECT_NE(token_calls[0]["body"].get<std::string>().find("client_secret=s3cret"), std::string::npos);

  auto inbox = world.run({{"action", "list"}, {"mailboxId", id}, {"query", "  счёт  "}});
  ASSERT_TRUE(inbox) << inbox.error().message;
  ASSERT_EQ((*inbox)["items"].size(), 3u) << inbox->dump();
  EXPECT_EQ((*inbox)["items"][0]["subject"], "Привет");
  EXPECT_EQ((*inbox)["items"][0]["unread"], true);
  EXPECT_EQ((*inbox)["items"][1]["starred"], true);
  // A message whose headers fail keeps its place in the list with loadError set and is counted in
  // partialErrors, so one bad message does not fail the listing.
  EXPECT_EQ((*inbox)["items"][2]["loadError"], true);
  EXPECT_EQ((*inbox)["partialErrors"], 1);
  auto lists = requests_to(world, "/gmail/v1/users/me/messages");
  ASSERT_FALSE(lists.empty());
  // The first match is the list request, since the ids for the single-message requests are known
  // only from its answer.
  std::string query = lists[0]["query"];
  EXPECT_NE(query.find("labelIds=INBOX"), std::string::npos) << query;
  // The word is sent as percent-encoded UTF-8, two bytes per letter. As it follows q= directly,
  // the leading blanks were trimmed.
  EXPECT_NE(query.find("q=%D1%81%D1%87%D1%91%D1%82"), std::string::npos) << query;
  // With a start position of 0, rfind can match only at the beginning, so this checks the header's
  // prefix.
  EXPECT_EQ(lists[0]["authorization"].get<std::string>().rfind("Bearer ", 0), 0u);

  auto message = world.run({{"action", "message"}, {"mailboxId", id}, {"messageId", "m1"}});
  ASSERT_TRUE(message) << message.error().message;
  EXPECT_EQ((*message)["subject"], "Привет");
  EXPECT_EQ((*message)["threadId"], "t-m1");
  // The HTML is reduced to text: the image tag leaves nothing behind, and the blank before it is
  // trimmed.
  EXPECT_EQ((*message)["body"], "Hi");

  // Allowed because m1 was opened just above and its HTML holds this address.
  auto image = world.run({{"action", "image"}, {"mailboxId", id}, {"messageId", "m1"}, {"imageUrl", img}});
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ((*image)["type"], "image/png");
  EXPECT_EQ(base64_decode((*image)["base64"].get<std::string>()).value().size(), 100u);
  struct ImageCase {
    std::string message, url, error;
  } refused[] = {
      {"m1", world.stand_in.base() + "/img/other.png", "Изображение не принадлежит выбранному письму"},
      {"m2", img, "Сначала откройте письмо"},
  };
  // The first address is not in the opened m1. The second fails earlier: m2 was listed but not
  // opened, so there is no set of images to compare with.
  for (const auto& c : refused) {
    auto r = world.run({{"action", "image"}, {"mailboxId", id}, {"messageId", c.message}, {"imageUrl", c.url}});
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message, c.error);
  }
  for (std::string bad : {"http://example.com/favicon.ico", "https://example.com/logo.png", "https://example.com:8443/favicon.ico",
                          "https://u:p@example.com/favicon.ico"}) {
    auto r = world.run({{"action", "sender_avatar"}, {"mailboxId", id}, {"imageUrl", bad}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "Недопустимый адрес аватара");
  }

  auto count = world.run({{"action", "unread_count"}});
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ((*count)["count"], 5);
  // The server now says 9, so an answer of 5 below can come only from the saved count.
  world.stand_in.control({{"gmail", {{"unread", 9}, {"messages", Json::array()}}}});
  auto reused = world.run({{"action", "unread_count"}});
  ASSERT_TRUE(reused);
  EXPECT_EQ((*reused)["count"], 5);  // fresh enough to be reused

  // An expired token is refreshed with the stored refresh token and kept.
  auto vault = load_mail_vault(world.ctx, kAccount);
  ASSERT_TRUE(vault);
  std::string old_token = vault->mailboxes[0].accessToken;
  // One second after the epoch is long past, so the next request that needs the token has to renew
  // it first.
  vault->mailboxes[0].expiresAt = 1;
  ASSERT_TRUE(save_mail_vault(world.ctx, kAccount, *vault));
  ASSERT_TRUE(world.run({{"action", "list"}, {"mailboxId", id}, {"filter", "sent"}}));
  auto refreshed = load_mail_vault(world.ctx, kAccount);
  ASSERT_TRUE(refreshed);
  // The vault is loaded again, so a new token here was written back and not just used for the one
  // request.
  EXPECT_NE(refreshed->mailboxes[0].accessToken, old_token);
  EXPECT_GT(refreshed->mailboxes[0].expiresAt, unix_time_now());

  // A redirect is an answer, never followed with the token.
  world.stand_in.control({{"redirect", {{"/gmail/v1/users/me/messages", world.stand_in.base() + "/img/leak"}}}});
  EXPECT_FALSE(world.run({{"action", "list"}, {"mailboxId", id}, {"filter", "trash"}}));
  // Had the redirect been followed, the log would hold a request to its target.
  EXPECT_TRUE(requests_to(world, "/img/leak").empty());

  // Operations need a mailbox connected through the broker with the right to manage.
  auto star = world.run({{"action", "star"}, {"mailboxId", id}, {"messageId", "m1"}});
  ASSERT_FALSE(star);
  EXPECT_EQ(star.error().message, "Разрешите управление письмами при подключении почты в настройках");
}

TEST(GmailMailbox, ImagesOverTheLimitOrOfAnotherTypeAreRefused) {
  MailWorld world;
  std::string huge = world.stand_in.base() + "/img/huge.png";
  std::string page = world.stand_in.base() + "/img/page.png";
  world.stand_in.control(
      {{"gmail", {{"messages", Json::array({gmail_message("m1", {"INBOX"}, raw_message("Pics", "<img src=\"" + huge +
                                                                                           "\"><img src=\"" + page + "\">"))})}}},
       {"images", {{"/img/huge.png", {{"type", "image/png"}, {"size", 13 * 1024 * 1024}}},
                   {"/img/page.png", {{"type", "text/html"}, {"size", 10}}}}}});
  // Adds the mailbox directly, without the browser round of the connect test, as the subject here
  // is images.
  Mailbox m = world.add_mailbox("google", "user@example.com");
  // The message has to be opened first, or both images would be refused for that reason and not
  // for size or type.
  ASSERT_TRUE(world.run({{"action", "message"}, {"mailboxId", m.id}, {"messageId", "m1"}}));
  // The picture is 13 MiB, just over the limit of 12.
  auto big = world.run({{"action", "image"}, {"mailboxId", m.id}, {"messageId", "m1"}, {"imageUrl", huge}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "Изображение больше 12 МБ");
  auto html = world.run({{"action", "image"}, {"mailboxId", m.id}, {"messageId", "m1"}, {"imageUrl", page}});
  ASSERT_FALSE(html);
  // The address ends in .png but the server declares text/html, so the declared type decides and
  // not the file name.
  EXPECT_EQ(html.error().message, "Сервер вернул другой тип содержимого вместо изображения");
  // The product's own address policy keeps loopback addresses out.
  world.ctx.image_policy = agent_tools::AddressPolicy{};
  // The picture is now a 10-byte PNG, so neither size nor type can explain the refusal below; the
  // address policy remains.
  world.stand_in.control({{"images", {{"/img/huge.png", {{"type", "image/png"}, {"size", 10}}}}}});
  EXPECT_FALSE(world.run({{"action", "image"}, {"mailboxId", m.id}, {"messageId", "m1"}, {"imageUrl", huge}}));
}

TEST(GmailMailbox, BrokerMailboxesChangeLabelsAndKeepTheirGrantsToTheirAccount) {
  MailWorld world;
  world.stand_in.control(
      {{"gmail", {{"messages", Json::array({gmail_message("m1", {"INBOX", "UNREAD"}, raw_message("One", "<p>1</p>"))})}}},
       {"broker", {{"pendingClaims", 0}, {"status", "ready"}, {"grantRights", nullptr},
                   {"providers", Json::array({{{"provider", "google"}, {"ready", true}, {"manageReady", true}}})}}}});
  auto connected = world.run({{"action", "connect"}, {"provider", "google"}, {"allowManage", true}});
  ASSERT_TRUE(connected) << connected.error().message;
  std::string id = (*connected)["mailboxes"][0]["id"];

  // The bodies are compared as text, so key order and the lack of blanks count as well. The
  // restore_inbox case removes both SPAM and TRASH, so one action serves a message from either
  // place.
  struct Case {
    std::string action, body;
  } cases[] = {
      {"star", R"({"addLabelIds":["STARRED"]})"},
      {"mark_read", R"({"removeLabelIds":["UNREAD"]})"},
      {"spam", R"({"addLabelIds":["SPAM"],"removeLabelIds":["INBOX"]})"},
      {"restore_inbox", R"({"addLabelIds":["INBOX"],"removeLabelIds":["SPAM","TRASH"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto done = world.run({{"action", c.action}, {"mailboxId", id}, {"messageId", "m1"}});
    ASSERT_TRUE(done) << done.error().message;
    auto modify = requests_to(world, "/gmail/v1/users/me/messages/m1/modify");
    // Guards the back() below, which is undefined on an empty array.
    ASSERT_FALSE(modify.empty());
    // The log keeps the requests of earlier rounds, so the last one belongs to this action.
    EXPECT_EQ(modify.back()["body"], c.body);
  }
  ASSERT_TRUE(world.run({{"action", "trash"}, {"mailboxId", id}, {"messageId", "m1"}, {"confirmed", true}}));
  // Trash goes to an endpoint of its own, not through a label change like the actions above.
  EXPECT_EQ(requests_to(world, "/gmail/v1/users/me/messages/m1/trash").size(), 1u);
  // The id becomes a segment of the request path, where ../labels would climb out of messages to
  // another resource.
  EXPECT_FALSE(world.run({{"action", "star"}, {"mailboxId", id}, {"messageId", "../labels"}}));

  // The grant belongs to the Velquin account that made it.
  auto foreign = world.run({{"action", "star"}, {"mailboxId", id}, {"messageId", "m1"}, {"accessToken", session_token(kAccount, 8)}});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "Подключение принадлежит другому аккаунту Velquin");
  // A null accessToken means no Velquin session, and without one even listing this mailbox is
  // refused.
  auto no_session = world.run({{"action", "list"}, {"mailboxId", id}, {"accessToken", nullptr}});
  EXPECT_FALSE(no_session);

  // Rights the provider did not grant as asked end the connection attempt.
  world.stand_in.control({{"broker", {{"pendingClaims", 0}, {"status", "ready"}, {"grantRights", {{"canSend", false}, {"canManage", false}}},
                                      {"providers", Json::array()}}}});
  auto fewer = world.run({{"action", "connect"}, {"provider", "google"}, {"allowManage", true}});
  // Management was asked for with allowManage but canManage came back false. The first connection
  // had null grantRights and was accepted, so it is the explicit mismatch that fails.
  ASSERT_FALSE(fewer);
  EXPECT_EQ(fewer.error().message, "Провайдер не подтвердил выбранные права почты");
  // Besides the error for the user, the broker is told to cancel the attempt.
  EXPECT_FALSE(requests_to(world, "/api/desktop/mail/cancel").empty());
}

TEST(MailConnect, ACancelledConnectionEndsAndTheVaultStaysUsableMeanwhile) {
  MailWorld world;
  world.follow_consent = false;  // the user never answers the consent page
  ASSERT_TRUE(world.run({{"action", "configure"}, {"provider", "yandex"}, {"clientId", "ya-client"}}));
  // Starts as a failure with its own text, so the message check after the join can tell a
  // cancelled connection from one that did not run.
  Result<Json> outcome = fail("not run");
  // The thread writes outcome by reference, so it must not be read before the join. Declared after
  // world and outcome, the jthread is joined before either is destroyed, even if an assertion
  // returns early.
  std::jthread waiting([&] { outcome = world.run({{"action", "connect_local"}, {"provider", "yandex"}}); });
  // Waits up to 400 times 10 ms, about four seconds, for the consent page to open. The list is
  // read under its lock because the other thread fills it.
  for (int i = 0; i < 400 && world.opened.lock()->empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(world.opened.lock()->size(), 1u);
  std::string consent = world.opened.lock()->front();
  EXPECT_TRUE(consent.starts_with(world.stand_in.base() + "/authorize?")) << consent;
  // The callback address is percent-encoded inside the consent address and carries the port from
  // the settings.
  EXPECT_NE(consent.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(world.ctx.settings.yandex_callback_port)),
            std::string::npos)
      << consent;

  // While the browser is awaited: a second connection is refused, the vault still answers.
  auto second = world.run({{"action", "connect"}, {"provider", "google"}});
  ASSERT_FALSE(second);
  // The waiting connection is for yandex and this one for google, so the limit of one at a time
  // holds across providers.
  EXPECT_EQ(second.error().message, "Подключение почты уже выполняется");
  auto status = world.run({{"action", "status"}, {"cacheOnly", true}});
  ASSERT_TRUE(status) << status.error().message;
  // The yandex client sits at index 1 although this test configured no google client.
  EXPECT_EQ((*status)["clients"][1]["clientId"], "ya-client");

  // A stranger's request to the callback (no state) does not end the wait.
  HttpRequest stranger;
  stranger.url = fmt::format("http://127.0.0.1:{}/mail/callback?code=x", world.ctx.settings.yandex_callback_port);
  auto reply = HttpClient().send(stranger);
  ASSERT_TRUE(reply);
  // The request carries a code but no state, so it gets 404 and the connection goes on waiting for
  // the genuine answer.
  EXPECT_EQ(reply->status, 404);

  // Cancelling goes by account. It has to come before the join, because nobody answers the consent
  // page and the join would keep waiting.
  world.registry->cancel(std::string(kAccount));
  waiting.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Подключение отменено");
  // The account must be free again, or the next attempt below would be refused as already running.
  EXPECT_FALSE(world.registry->running(std::string(kAccount)));
  auto vault = load_mail_vault(world.ctx, kAccount);
  ASSERT_TRUE(vault);
  EXPECT_TRUE(vault->mailboxes.empty());

  // A consent the user refused ends the attempt with its own words.
  world.follow_consent = true;
  world.stand_in.control({{"deny", true}});
  // This attempt uses the same provider again, so it also shows that the cancelled one left
  // nothing behind that blocks a new start.
  auto denied = world.run({{"action", "connect_local"}, {"provider", "yandex"}});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message, "Доступ к почте не разрешён");
}

}  // namespace
}  // namespace velquin::testing
