// The local page server over real loopback sockets: what it serves, what it refuses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "browser/browser.h"
#include "support/support.h"

namespace velquin::browser {
namespace {

// The parts of a page address; the token is the first path segment, and the server answers 404
// without it.
struct Served {
  int port = 0;
  std::string token;
  std::string path;
};

// Expects an address of exactly the form below and does not check it. After the prefix is cut,
// 8123/ab12/docs/a.html gives port 8123, token ab12 and path docs/a.html.
Served split(const std::string& address) {
  // http://127.0.0.1:PORT/TOKEN/PATH
  std::string rest = address.substr(std::string("http://127.0.0.1:").size());
  Served s;
  s.port = std::stoi(rest.substr(0, rest.find('/')));
  rest = rest.substr(rest.find('/') + 1);
  s.token = rest.substr(0, rest.find('/'));
  s.path = rest.substr(rest.find('/') + 1);
  return s;
}

// Sends the bytes exactly as given over a plain socket, since an HTTP client might tidy up "..",
// add a Host line or change the method. It reads until the connection ends, so it returns only
// because the server closes after its answer.
std::string raw_request(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // Has no line break, so status_of() returns it whole and a failed comparison shows these
    // words.
    return "no connection";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // Ends on a close (0) and on an error (-1) alike, and keeps what had arrived by then.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
// The body starts four bytes on, after the blank line. A reply without a complete head gives the
// same empty text as an empty body.
std::string body_of(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

// Serves a small site that has a hidden file, a hidden folder and a link leading outside, so that
// the tests can ask for what must not be handed out. A failed ASSERT in SetUp() keeps the test
// body from running.
class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = dir_ / "site";
    fs::create_directories(site_ / "docs");
    fs::create_directories(site_ / "empty");
    fs::create_directories(site_ / ".git");
    ASSERT_TRUE(atomic_write_file(site_ / "index.html", "<h1>home</h1>"));
    ASSERT_TRUE(atomic_write_file(site_ / "docs" / "a b.html", "spaced"));
    ASSERT_TRUE(atomic_write_file(site_ / "Aé.css", "body{}"));
    ASSERT_TRUE(atomic_write_file(site_ / ".env", "SECRET=1"));
    ASSERT_TRUE(atomic_write_file(site_ / ".git" / "config", "[core]"));
    ASSERT_TRUE(atomic_write_file(dir_ / "outside.txt", "outside"));
    fs::create_symlink(dir_ / "outside.txt", site_ / "link.txt");
    // The blanks and the trailing slash are part of the test: they must be stripped, and a folder
    // must lead to its index.html.
    auto address = browser_local_url("  " + site_.string() + "/  ");
    ASSERT_TRUE(address) << address.error().message;
    served_ = split(*address);
    ASSERT_EQ(served_.path, "index.html");
  }

  // Adds the right Host line, without which the server answers 403 whatever the target.
  std::string get(const std::string& target, const std::string& method = "GET") {
    return raw_request(served_.port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                         std::to_string(served_.port) + "\r\n\r\n");
  }

  testing::TempDir dir_;
  fs::path site_;
  Served served_;
};

TEST_F(PageServerTest, ServesOnlyTheFolderBehindItsToken) {
  const std::string t = "/" + served_.token;
  // A wrong token, a hidden file, a link out of the folder and a missing file all get the same
  // 404, so the reply does not tell them apart. HEAD has an empty body even then. Method names are
  // case-sensitive, hence 405 for "get".
  struct Case {
    std::string method, target, status, body;
  } cases[] = {
      {"GET", t + "/", "HTTP/1.1 200 OK", "<h1>home</h1>"},
      {"GET", t, "HTTP/1.1 200 OK", "<h1>home</h1>"},
      {"GET", "///" + served_.token + "/index.html", "HTTP/1.1 200 OK", "<h1>home</h1>"},
      {"GET", t + "/docs/a%20b.html?x=1#top", "HTTP/1.1 200 OK", "spaced"},
      {"GET", t + "/%41%C3%A9.css", "HTTP/1.1 200 OK", "body{}"},
      {"HEAD", t + "/index.html", "HTTP/1.1 200 OK", ""},
      {"GET", "/" + std::string(32, '0') + "/index.html", "HTTP/1.1 404 Not Found", "404 Not Found"},
      {"GET", "/index.html", "HTTP/1.1 404 Not Found", "404 Not Found"},
      {"GET", t + "/../outside.txt", "HTTP/1.1 404 Not Found", "404 Not Found"},
      {"GET", t + "/%2e%2e/outside.txt", "HTTP/1.1 404 Not Found", "404 Not Found"},
      {"GET", t + "/link.txt", "HTTP/1.1 404 Not Found", "404 Not Found"},
      {"GET", t + "/.env", "HTTP/1.1 404 Not Found", "404 Not Found"},
      {"GET", t + "/.git/config", "HTTP/1.1 404 Not Found", "404 Not Found"},
      {"GET", t + "/empty/", "HTTP/1.1 404 Not Found", "404 Not Found"},
      {"HEAD", t + "/missing.html", "HTTP/1.1 404 Not Found", "404 Not Found"},
      {"POST", t + "/index.html", "HTTP/1.1 405 Method Not Allowed", "405 Method Not Allowed"},
      {"get", t + "/index.html", "HTTP/1.1 405 Method Not Allowed", "405 Method Not Allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::string reply = get(c.target, c.method);
    EXPECT_EQ(status_of(reply), c.status);
    EXPECT_EQ(body_of(reply), c.body);
  }
  // HEAD has to announce the length GET would send: "<h1>home</h1>" is 13 bytes.
  std::string head = get(t + "/index.html", "HEAD");
  EXPECT_NE(head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Length: 13\r\n"), std::string::npos);
  EXPECT_NE(head.find("Cache-Control: no-store\r\n"), std::string::npos);
}

// Only requests addressed to the server itself: another site's name pointed at 127.0.0.1
// arrives with that name.
TEST_F(PageServerTest, AnswersOnlyRequestsForItsOwnAddress) {
  const std::string port = std::to_string(served_.port);
  // The host name is compared without regard to case and blanks around the value are ignored, but
  // the port must be present and equal. X-Host shows that the header name has to match as a whole.
  struct Case {
    std::string host_line, status;
  } cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", "HTTP/1.1 200 OK"},
      {"host:  localhost:" + port + " \r\n", "HTTP/1.1 200 OK"},
      {"Host: LOCALHOST:" + port + "\r\n", "HTTP/1.1 200 OK"},
      {"Host: evil.example:" + port + "\r\n", "HTTP/1.1 403 Forbidden"},
      {"Host: 127.0.0.1\r\n", "HTTP/1.1 403 Forbidden"},
      {"Host: 127.0.0.1:1\r\n", "HTTP/1.1 403 Forbidden"},
      {"X-Host: 127.0.0.1:" + port + "\r\n", "HTTP/1.1 403 Forbidden"},
      {"", "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_line);
    // Written out by hand because get() would add a correct Host line of its own.
    std::string reply = raw_request(served_.port, "GET /" + served_.token + "/index.html HTTP/1.1\r\n" + c.host_line + "\r\n");
    EXPECT_EQ(status_of(reply), c.status);
  }
}

// A large file goes out a piece at a time: slow readers of it cost the server little memory,
// a server holds only so many connections, and a head that trickles in is cut off.
TEST(PageServerBounds, SlowClientsHoldLittle) {
  testing::TempDir dir;
  fs::path site = dir / "big";
  fs::create_directories(site);
  ASSERT_TRUE(atomic_write_file(site / "index.html", "<p>big</p>"));
  {
    // Numbered lines of 16 bytes, 196608 of them in 3 MiB: a piece that is lost, repeated or out
    // of order changes the body, which a file of equal bytes would not show.
    std::string pattern;
    for (int i = 0; i < 3 * 1024 * 1024 / 16; ++i) pattern += fmt::format("{:015d}\n", i);
    ASSERT_TRUE(atomic_write_file(site / "pattern.txt", pattern));
    // At 400 MiB, a single copy held in memory would already break the 64 MiB bound checked below.
    int fd = ::open((site / "huge.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{400} << 20), 0);  // sparse: costs the disk nothing
    ::close(fd);
  }
  PageServerOptions options;
  // Small limits, so that three readers fill the server and a slow head is cut off within the
  // test's run.
  options.read_timeout = std::chrono::milliseconds(300);
  options.max_connections = 3;
  auto address = browser_local_url(site.string(), options);
  ASSERT_TRUE(address) << address.error().message;
  Served served = split(*address);
  auto request = [&](const std::string& file) {
    return "GET /" + served.token + "/" + file + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port) + "\r\n\r\n";
  };
  std::string whole = raw_request(served.port, request("pattern.txt"));
  EXPECT_EQ(body_of(whole), read_file(site / "pattern.txt").value());

  // Resident memory of this process in bytes; the kernel reports it in units of 1024. It can speak
  // for the server only because the server runs inside the test process.
  auto resident = [] {
    std::string status = read_file("/proc/self/status").value_or("");
    auto at = status.find("VmRSS:");
    return at == std::string::npos ? 0L : std::stol(status.substr(at + 6)) * 1024;
  };
  // Taken after the full transfer above, so memory the server keeps from its first answers is not
  // charged to the readers.
  long before = resident();
  // Three readers match max_connections. The sockets stay open, and their slots taken, until
  // clear().
  std::vector<std::unique_ptr<testing::LoopbackSocket>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<testing::LoopbackSocket>(served.port));
    ASSERT_TRUE(readers.back()->send(request("huge.bin")));
  }
  // Each reader is being served once a good part of its answer waits in its socket, unread.
  for (auto& reader : readers) {
    // FIONREAD gives the number of bytes waiting unread in the socket.
    ASSERT_TRUE(testing::eventually([&] {
      int queued = 0;
      return ::ioctl(reader->fd(), FIONREAD, &queued) == 0 && queued >= 32 * 1024;
    }));
  }
  EXPECT_LT(resident() - before, 64L << 20);
  // Every connection is taken: the next is told so at once.
  EXPECT_EQ(status_of(raw_request(served.port, request("index.html"))), "HTTP/1.1 503 Service Unavailable");
  // The server notices the closed sockets in its own time, so the next request may still get a 503
  // and is repeated until a slot is free.
  readers.clear();
  std::string after;
  EXPECT_TRUE(testing::eventually([&] {
    after = raw_request(served.port, request("index.html"));
    return status_of(after) == "HTTP/1.1 200 OK";
  }));
  EXPECT_EQ(body_of(after), "<p>big</p>");

  // A byte every 100 ms keeps every single wait short, but not the head as a whole.
  testing::LoopbackSocket trickle(served.port);
  // Up to 40 bytes over about 4 s, well past the 300 ms limit. A send can still succeed just after
  // the other side has closed, so the loop goes on until one fails.
  bool open = true;
  for (int i = 0; i < 40 && open; ++i) {
    open = trickle.send("G");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(open);
}

// A client that has read its answer to the end finds its slot free: a page that loads its files
// one after another on a server of one slot is never told the server is busy.
TEST(PageServerBounds, AnsweredRequestsFreeTheirSlotBeforeTheClose) {
  testing::TempDir dir;
  fs::path site = dir / "one";
  fs::create_directories(site);
  ASSERT_TRUE(atomic_write_file(site / "index.html", "<p>one</p>"));
  PageServerOptions options;
  // With a single slot, one that is released late cannot hide behind a free one.
  options.max_connections = 1;
  auto address = browser_local_url(site.string(), options);
  ASSERT_TRUE(address) << address.error().message;
  Served served = split(*address);
  const std::string request =
      "GET /" + served.token + "/index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port) + "\r\n\r\n";
  int busy = 0;
  // raw_request() returns when it sees the close and the next request follows at once. A slot
  // freed only after the close would lose that race now and then, hence 300 rounds.
  for (int i = 0; i < 300; ++i) busy += status_of(raw_request(served.port, request)) != "HTTP/1.1 200 OK";
  EXPECT_EQ(busy, 0);
}

// Clients that connect and send nothing, send half a head, or guess the secret wrong and read
// nothing back hold no serving slot: a real request beside them is served, and only requests for
// the page itself count against the cap.
TEST_F(PageServerTest, IdleAndUnauthorisedConnectionsHoldNoSlot) {
  const std::string port = std::to_string(served_.port);
  std::vector<std::unique_ptr<testing::LoopbackSocket>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<testing::LoopbackSocket>(served_.port));
    ASSERT_TRUE(idle.back()->connected());
  }
  // The right token, but the blank line that ends a head is missing, so these requests never
  // become complete.
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<testing::LoopbackSocket>(served_.port));
    ASSERT_TRUE(idle.back()->send("GET /" + served_.token + "/index.html HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n"));
  }
  // Complete requests whose token has the right length but the wrong value; their answers are left
  // unread in the sockets.
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<testing::LoopbackSocket>(served_.port));
    ASSERT_TRUE(idle.back()->send("GET /" + std::string(32, 'f') + "/index.html HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n"));
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::string reply = get("/" + served_.token + "/index.html");
    EXPECT_EQ(status_of(reply), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(reply), "<h1>home</h1>");
  }
  // The wrong secrets were answered at once, not held.
  EXPECT_EQ(status_of(idle.back()->read_all()), "HTTP/1.1 404 Not Found");
}

TEST_F(PageServerTest, OneServerPerFolder) {
  auto again = browser_local_url("file://" + (site_ / "docs" / "a%20b.html").string());
  ASSERT_TRUE(again) << again.error().message;
  auto docs = split(*again);
  EXPECT_EQ(docs.path, "a b.html");
  EXPECT_NE(docs.port, served_.port);  // docs/ is a folder of its own
  auto same = browser_local_url((site_ / "index.html").string());
  ASSERT_TRUE(same);
  EXPECT_EQ(split(*same).port, served_.port);
  EXPECT_EQ(split(*same).token, served_.token);
  // 32 hexadecimal digits stand for 128 bits.
  EXPECT_EQ(served_.token.size(), 32u);
  EXPECT_EQ(served_.token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PageServerRefusals, FoldersThatCannotBeServedWhole) {
  testing::TempDir dir;
  fs::path home = dir / "home";
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / "site");
  // May be served, but has no page to start with, so it gets a different message.
  fs::create_directories(home / "bare");
  ASSERT_TRUE(atomic_write_file(home / "notes.html", "x"));
  ASSERT_TRUE(atomic_write_file(home / ".ssh" / "id_rsa", "key"));
  ASSERT_TRUE(atomic_write_file(home / "site" / ".hidden.html", "x"));
  // This file exists so that the refusal of its folder comes from the home folder inside it and
  // not from a missing page.
  ASSERT_TRUE(atomic_write_file(dir / "index.html", "x"));
  // Moves the home folder into the temporary one, so the rules about "~" are tried without
  // touching the real home.
  testing::ScopedEnv env({{"HOME", home.string()}});
  const std::string whole = "эту папку нельзя открыть целиком — положите страницу в отдельную папку";
  struct Case {
    std::string path, error;
  } cases[] = {
      {"~/notes.html", whole},
      {home.string() + "/", whole},
      {"~/.ssh/id_rsa", whole},
      {"~/site/.hidden.html", whole},
      {"/etc/hostname", whole},
      // Deep inside the system's trees too, not only at their tops.
      {"/usr/bin/env", whole},
      {"/etc/ssl/certs", whole},
      // A folder that holds the home folder.
      {dir.path().string() + "/index.html", whole},
      {"/", whole},
      {"/proc/self/status", whole},
      {"~/bare", "в папке " + (home / "bare").string() + " нет index.html"},
      {"~/missing.html", "файл не найден: " + home.string() + "/missing.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = browser_local_url(c.path);
    // On an unexpected success the message shows the address that was given out.
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().message, c.error);
  }
  // Destroyed before env, so the temporary HOME comes back first and the original one after it.
  testing::ScopedEnv no_home({{"HOME", std::nullopt}});
  auto r = browser_local_url("~/notes.html");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "домашняя папка не найдена");
}

TEST(PageServerText, PercentDecodingAndContentTypes) {
  // An incomplete or non-hexadecimal escape stays as written. %FF alone is not valid UTF-8 and
  // becomes EF BF BD, which is U+FFFD. A plus sign stays, since it means a space only in form
  // data.
  struct Decode {
    std::string in, out;
  } decodes[] = {
      {"%41", "A"}, {"%4", "%4"}, {"%zz", "%zz"}, {"%C3%A9", "é"}, {"%FF", "\xEF\xBF\xBD"}, {"a+b", "a+b"},
  };
  for (const auto& d : decodes) EXPECT_EQ(percent_decode_path(d.in), d.out) << d.in;
  // Extensions are matched without regard to case. A leading dot, as in .bashrc, starts no
  // extension, and names without a known one get application/octet-stream.
  struct Type {
    std::string file, type;
  } types[] = {
      {"a.HTML", "text/html; charset=utf-8"}, {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.woff2", "font/woff2"},              {".bashrc", "application/octet-stream"},
      {"noext", "application/octet-stream"},  {"a.tar.gz", "application/octet-stream"},
      {"x.svg", "image/svg+xml"},
  };
  for (const auto& t : types) EXPECT_EQ(page_content_type(t.file), t.type) << t.file;
}

}  // namespace
}  // namespace velquin::browser
