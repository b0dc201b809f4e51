// Listing 1,000 messages of a dovecot mailbox through the program (the `list` action page by page,
// as the inbox view walks it) beside a bare libcurl IMAP session fetching the same headers.
// Needs root and dovecot-imapd, openssl, node and python3 (scripts/deps.sh).
// Usage: bench_mail_listing_bench [messages=1000] [runs=5]
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "mail/dovecot_server.h"
#include "mail/mail_internal.h"
#include "platform/secrets/secrets.h"
#include "support/node_stand_in.h"

using namespace velquin;
using namespace velquin::mail;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes a copy, so the caller's samples keep their order. Needs at least one value; for an even
// count it gives the upper of the two middle ones, such as index 3 of 6, without averaging.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The port stays zero in the address, so bind lets the kernel choose a free one and getsockname
// reads it back. The socket is closed before returning so that the server can bind the same
// number.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string token_for(const std::string& base, const std::string& email) {
  HttpRequest req;
  req.method = "POST";
  req.url = base + "/__control/token";
  req.body = Json{{"email", email}}.dump();
  auto reply = HttpClient().send(req);
  return reply ? Json::parse(reply->body)["token"].get<std::string>() : "";
}

// libcurl's write callback: it only gathers the reply text, and the counting is done later by the
// caller. Returning any number other than size * n would make libcurl abort the transfer.
std::size_t count_fetches(char* data, std::size_t size, std::size_t n, void* out) {
  auto* text = static_cast<std::string*>(out);
  text->append(data, size * n);
  return size * n;
}

// One IMAP session: login, select, then the list headers of every message fetched 20 at a time
// (libcurl fails on a single reply of a thousand literals).
std::size_t curl_fetch_all(int port, const std::string& token, const fs::path& ca, int messages) {
  // One handle serves all the fetches, so libcurl can keep its connection and the login is paid
  // once, not once per 20 messages.
  CURL* c = curl_easy_init();
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, fmt::format("imaps://127.0.0.1:{}/INBOX", port).c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, "user@example.com");
  curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2");
  curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, token.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, count_fetches);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  if (std::getenv("MAIL_BENCH_VERBOSE")) curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  // For 45 messages the ranges are 1:20, 21:40 and 41:45. They are UIDs, so they cover the mailbox
  // only while its UIDs run from 1 without gaps.
  for (int first = 1; first <= messages; first += 20) {
    std::string fetch = fmt::format("UID FETCH {}:{} (UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT FROM TO DATE)])", first,
                                    std::min(messages, first + 19));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, fetch.c_str());
    CURLcode rc = curl_easy_perform(c);
    // A failed fetch ends the loop, and the count returned covers what had arrived by then.
    if (rc != CURLE_OK) {
      std::fprintf(stderr, "curl: %s\n", curl_easy_strerror(rc));
      break;
    }
  }
  curl_easy_cleanup(c);
  std::size_t n = 0;
  // Each message's reply line holds this text once, as in "* 7 FETCH (", so the matches give the
  // number of messages.
  for (std::size_t at = out.find(" FETCH ("); at != std::string::npos; at = out.find(" FETCH (", at + 1)) ++n;
  return n;
}

// A fresh libcurl session that logs in and selects INBOX, for the cost of a session alone.
double curl_login_ms(int port, const std::string& token, const fs::path& ca) {
  // Started before the handle is made and read after it is cleaned up, so the time covers
  // connecting, TLS, login, select and closing.
  auto at = Clock::now();
  CURL* c = curl_easy_init();
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, fmt::format("imaps://127.0.0.1:{}/INBOX", port).c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, "user@example.com");
  curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2");
  curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, token.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  // A command that returns no messages; without a custom request, libcurl would list the mailbox
  // for this URL.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "NOOP");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, count_fetches);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_perform(c);
  curl_easy_cleanup(c);
  return ms_since(at);
}

}  // namespace

int run_bench(const testing::NodeStandIn& tokens, const char* folder, int messages, int runs);

int main(int argc, char** argv) {
  int messages = argc > 1 ? std::atoi(argv[1]) : 1000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  testing::NodeStandIn tokens("testing/fake-mail/server.mjs");
  if (!tokens.running()) {
    std::fprintf(stderr, "the token stand-in did not start\n");
    return 1;
  }
  // A writable array, because mkdtemp replaces the X's in place.
  char folder[] = "/tmp/velquin-mail-bench-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  // The mail server lives inside this call, so it is destroyed before its folder is removed, on
  // the failing returns too.
  int rc = run_bench(tokens, folder, messages, runs);
  std::error_code ec;
  fs::remove_all(folder, ec);
  return rc;
}

// Serves a fresh mailbox, saves it in a vault as the program would hold it, then times the
// program's paged listing and the libcurl session in turn, and last the cost of a login alone.
// Returns 1 on a failed set-up or listing.
int run_bench(const testing::NodeStandIn& tokens, const char* folder, int messages, int runs) {
  int port = free_port();
  auto t = Clock::now();
  testing::DovecotServer imap(folder, port, tokens.base(), messages);
  if (!imap.ready()) {
    std::fprintf(stderr, "dovecot did not start: %s\n", imap.failure().c_str());
    return 1;
  }
  std::printf("mailbox of %d messages made and served in %.1f s\n", messages, ms_since(t) / 1000);
  ::setenv("VELQUIN_EXTRA_CA_CERT", imap.ca().c_str(), 1);

  MailContext ctx;
  ctx.secrets = platform::make_memory_secret_store();
  ctx.locks = std::make_shared<MailLocks>();
  ctx.signed_in_account = "bench@velquin.app";
  ctx.settings.yandex_imap_host = "127.0.0.1";
  ctx.settings.yandex_imap_port = static_cast<std::uint16_t>(port);
  Mailbox m;
  m.provider = "yandex";
  m.email = "user@example.com";
  m.id = mailbox_id_for(m.provider, m.email);
  m.accessToken = token_for(tokens.base(), m.email);
  // One hour ahead, in seconds.
  m.expiresAt = unix_time_now() + 3600;
  Vault vault;
  vault.mailboxes = {m};
  // Must come before the listing: the requests below carry only the account and the mailbox id,
  // not the token.
  if (!save_mail_vault(ctx, *ctx.signed_in_account, vault)) return 1;
  fs::path cache = fs::path(folder) / "cache";
  auto registry = std::make_shared<ConnectRegistry>();

  std::vector<double> ours, first_page, bare;
  std::size_t listed = 0, fetched = 0;
  // Both sides are timed within each run, so a slow spell of the machine is likelier to touch
  // both.
  for (int run = 0; run < runs; ++run) {
    // Reset for each run, so the count printed at the end is that of the last run and not a sum.
    listed = 0;
    // An empty cursor asks for the first page; each reply names the next one, and a null
    // nextCursor ends the walk.
    std::string cursor;
    auto start = Clock::now();
    while (true) {
      auto page_start = Clock::now();
      auto request = read_mail_request({{"account", *ctx.signed_in_account}, {"action", "list"}, {"mailboxId", m.id}, {"cursor", cursor}});
      auto page = mail_request_body(ctx, *registry, *request, cache, {});
      if (!page) {
        std::fprintf(stderr, "list: %s\n", page.error().message.c_str());
        return 1;
      }
      // Tested before the cursor moves on, so each run adds one first-page sample.
      if (cursor.empty()) first_page.push_back(ms_since(page_start));
      listed += (*page)["items"].size();
      if ((*page)["nextCursor"].is_null()) break;
      cursor = (*page)["nextCursor"];
    }
    ours.push_back(ms_since(start));
    start = Clock::now();
    fetched = curl_fetch_all(port, m.accessToken, imap.ca(), messages);
    bare.push_back(ms_since(start));
  }
  // What each page pays before it lists anything: the session of its own (TCP, TLS, XOAUTH2).
  std::vector<double> logins;
  for (int i = 0; i < 20; ++i) {
    auto at = Clock::now();
    auto session = yandex_imap_connect(ctx, m);
    // The logout is inside the measured time, as closing is on the libcurl side.
    if (session) (void)session->command("LOGOUT");
    logins.push_back(ms_since(at));
  }
  std::vector<double> curl_logins;
  for (int i = 0; i < 20; ++i) curl_logins.push_back(curl_login_ms(port, m.accessToken, imap.ca()));
  std::printf("one IMAP session opened and logged in: program median %.1f ms, libcurl median %.1f ms\n",
              median(logins), median(curl_logins));
  // The page count is rounded up: 1000 messages give 1019 / 20 = 50 pages, and 45 give 64 / 20 =
  // 3.
  std::printf("program: %zu messages in %zu pages of 20, median %.1f ms (first page %.1f ms)\n", listed,
              (listed + 19) / 20, median(ours), median(first_page));
  std::printf("libcurl: %zu messages in one session (fetches of 20), median %.1f ms\n", fetched, median(bare));
  // Above 1 the program is slower: 1500 ms against 1000 ms prints 1.50.
  std::printf("ratio program / libcurl: %.2f\n", median(ours) / median(bare));
  return 0;
}
