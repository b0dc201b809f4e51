// The local page server over real loopback sockets: what it serves, what it refuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "browser/browser.h"
#include "support/support.h"

namespace velquin::browser {
namespace {

struct Served {
  int port = 0;
  std::string token;
  std::string path;
};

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

std::string raw_request(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "no connection";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
std::string body_of(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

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
    auto address = browser_local_url("  " + site_.string() + "/  ");
    ASSERT_TRUE(address) << address.error().message;
    served_ = split(*address);
    ASSERT_EQ(served_.path, "index.html");
  }

  std::string get(const std::string& target, const std::string& method = "GET") {
    return raw_request(served_.port, method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }

  testing::TempDir dir_;
  fs::path site_;
  Served served_;
};

TEST_F(PageServerTest, ServesOnlyTheFolderBehindItsToken) {
  const std::string t = "/" + served_.token;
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
  std::string head = get(t + "/index.html", "HEAD");
  EXPECT_NE(head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Length: 13\r\n"), std::string::npos);
  EXPECT_NE(head.find("Cache-Control: no-store\r\n"), std::string::npos);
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
  EXPECT_EQ(served_.token.size(), 32u);
  EXPECT_EQ(served_.token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PageServerRefusals, FoldersThatCannotBeServedWhole) {
  testing::TempDir dir;
  fs::path home = dir / "home";
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / "site");
  fs::create_directories(home / "bare");
  ASSERT_TRUE(atomic_write_file(home / "notes.html", "x"));
  ASSERT_TRUE(atomic_write_file(home / ".ssh" / "id_rsa", "key"));
  ASSERT_TRUE(atomic_write_file(home / "site" / ".hidden.html", "x"));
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
      {"/", whole},
      {"/proc/self/status", whole},
      {"~/bare", "в папке " + (home / "bare").string() + " нет index.html"},
      {"~/missing.html", "файл не найден: " + home.string() + "/missing.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = browser_local_url(c.path);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().message, c.error);
  }
  testing::ScopedEnv no_home({{"HOME", std::nullopt}});
  auto r = browser_local_url("~/notes.html");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "домашняя папка не найдена");
}

TEST(PageServerText, PercentDecodingAndContentTypes) {
  struct Decode {
    std::string in, out;
  } decodes[] = {
      {"%41", "A"}, {"%4", "%4"}, {"%zz", "%zz"}, {"%C3%A9", "é"}, {"%FF", "\xEF\xBF\xBD"}, {"a+b", "a+b"},
  };
  for (const auto& d : decodes) EXPECT_EQ(percent_decode_path(d.in), d.out) << d.in;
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
