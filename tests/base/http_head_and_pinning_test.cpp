/*
 * Checks when an HTTP client hands over the head of a response, and where a request with pinned
 * addresses may connect. A small Node server on a loopback port answers, and recording() builds
 * requests whose callbacks note what arrived in a Seen. The tests read that Seen after send()
 * returns, so it has to outlive the request that refers to it.
 */
#include <gtest/gtest.h>

#include "base/base.h"
#include "support/support.h"

namespace velquin {
namespace {

// Sends its head at once and its body 300 ms later; /redirect answers 302 to /late.
class LateBodyServer : public testing::NodeScriptServer {
 public:
  // Status 201 and x-kind mark the final answer, so a head taken from the 302 would show as a
  // wrong status and an empty kind.
  LateBodyServer()
      : NodeScriptServer(
            "const s=require('http').createServer((q,r)=>{if(q.url==='/redirect'){r.writeHead(302,{location:'/late'});"
            "return r.end();}r.writeHead(201,{'x-kind':'late'});r.flushHeaders();setTimeout(()=>r.end('late body'),300)});"
            "s.listen(0,'127.0.0.1',()=>console.log(s.address().port));process.stdin.on('end',()=>process.exit(0));"
            "process.stdin.resume();") {}
  // Hides the base's textual port with the number that a pinned address takes; url() still asks
  // the base for the text.
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(NodeScriptServer::port())); }
  std::string url(std::string_view host, std::string_view path) const {
    return fmt::format("http://{}:{}{}", host, NodeScriptServer::port(), path);
  }
};

struct Seen {
  std::vector<std::string> events;
  int status = 0;
  std::string kind;
};

// Both callbacks hold seen by reference and return true to let the transfer go on. They append to
// one list, so its order is the order of arrival.
HttpRequest recording(Seen& seen, std::string url) {
  HttpRequest req;
  req.url = std::move(url);
  req.on_head = [&seen](int status, const std::vector<HttpHeader>& headers) {
    seen.events.push_back("head");
    seen.status = status;
    for (const auto& h : headers)
      if (h.name == "x-kind") seen.kind = h.value;
    return true;
  };
  req.on_body = [&seen](const HttpBodyPiece& piece) {
    seen.events.push_back(std::string(piece.data));
    return true;
  };
  return req;
}

TEST(HttpClientHead, TheHeadIsHandedOverBeforeTheBodyArrivesAndOnlyForTheFinalAnswer) {
  LateBodyServer server;
  HttpClient client;
  // Both rounds expect the same two events: a head reported for the redirect as well would make
  // three.
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow);
    Seen seen;
    HttpRequest req = recording(seen, server.url("127.0.0.1", follow ? "/redirect" : "/late"));
    req.follow_redirects = follow;
    auto r = client.send(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(seen.events, (std::vector<std::string>{"head", "late body"}));
    EXPECT_EQ(seen.status, 201);
    EXPECT_EQ(seen.kind, "late");
  }

  Seen refused;
  HttpRequest stop = recording(refused, server.url("127.0.0.1", "/late"));
  // Replaces only on_head; on_body still records, so the empty list below proves that no body was
  // handed over after the refusal.
  stop.on_head = [](int, const std::vector<HttpHeader>&) { return false; };
  auto stopped = client.send(stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, kHttpAborted);
  EXPECT_TRUE(refused.events.empty());
}

// A dead proxy in the environment: a pinned request never goes through it, and connects to the
// pinned addresses only.
TEST(HttpClientPinning, APinnedRequestReachesOnlyItsAddressesAndNoProxy) {
  LateBodyServer server;
  testing::ScopedEnv env({{"http_proxy", "http://127.0.0.1:9"},
                          {"HTTP_PROXY", "http://127.0.0.1:9"},
                          {"ALL_PROXY", "http://127.0.0.1:9"},
                          {"no_proxy", std::nullopt},
                          {"NO_PROXY", std::nullopt}});
  HttpClient client;
  // Names under .test are reserved and do not resolve in public DNS, so reaching pages.test shows
  // that the pinned address was used.
  struct Case {
    std::string host;
    std::vector<HttpPinnedAddress> pinned;
    bool reaches;
  } cases[] = {
      {"pages.test", {{"127.0.0.1", server.port()}}, true},
      {"pages.test.", {{"127.0.0.1", server.port()}, {"192.0.2.1", server.port()}}, true},
      {"127.0.0.1", {{"127.0.0.1", server.port()}}, true},
      // The server is there, but not at a pinned address.
      {"127.0.0.1", {{"127.0.0.1", static_cast<std::uint16_t>(server.port() + 1)}}, false},
      {"127.0.0.1", {{"127.0.0.2", server.port()}}, false},
      {"pages.test", {{"not an address", server.port()}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.pinned.front().ip);
    Seen seen;
    HttpRequest req = recording(seen, server.url(c.host, "/late"));
    req.pinned = c.pinned;
    req.timeout = std::chrono::milliseconds(5000);
    auto r = client.send(req);
    EXPECT_EQ(r.has_value(), c.reaches) << (r ? "" : r.error().message);
    if (r) {
      EXPECT_EQ(r->status, 201);
    }
  }
}

}  // namespace
}  // namespace velquin
