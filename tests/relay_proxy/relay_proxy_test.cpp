#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (the compiler ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, std::size_t),
                                              void (*on_free)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* ptr);
}
#endif

#include "relay_proxy/relay_proxy.h"
#include "support/node_stand_in.h"
#include "support/support.h"

namespace velquin::relay_proxy {
namespace {

const std::string kBodiesHeld = "прокси провайдера занят: он уже держит столько тел запросов, сколько может; повторите запрос позже";

class FakeProvider : public testing::NodeStandIn {
 public:
  FakeProvider() : NodeStandIn("testing/fake-openai/server.mjs") {
    std::string line = read_line();
    if (line.starts_with("TLS ")) api_ = "https://127.0.0.1:" + line.substr(4);
  }
  const std::string& api() const { return api_; }

 private:
  std::string api_;
};

class RelayProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string d = dir_.path().string();
    std::string make =
        "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=TestCA "
        ">/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 "
        ">/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && openssl x509 -req -in srv.csr -CA ca.pem "
        "-CAkey ca.key -CAcreateserial -out srv.pem -days 1 -extfile ext.cnf >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    env_ = std::make_unique<testing::ScopedEnv>(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"VELQUIN_TEST_TLS_DIR", d}, {"VELQUIN_EXTRA_CA_CERT", std::nullopt}});
    fake_ = std::make_unique<FakeProvider>();
    ASSERT_FALSE(fake_->api().empty());
    RelaySettings s;
    s.log_dir = dir_ / "logs";
    s.extra_root_pem = read_file(dir_ / "ca.pem").value();
    s.connect_timeout = std::chrono::milliseconds(2000);
    s.request_timeout = std::chrono::milliseconds(2000);
    proxy_ = std::make_unique<RelayProxy>(s);
    auto url = proxy_->relay_proxy_url("  " + fake_->api() + "/v1// ");
    ASSERT_TRUE(url) << url.error().message;
    base_ = *url;
  }

  HttpResponse call(std::string method, std::string url, std::optional<Json> body = std::nullopt,
                    std::vector<HttpHeader> extra = {}) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers = {{"AUTHORIZATION", "Bearer sk-test"}, {"Authorization", "Bearer second"},
                   {"Content-Type", "application/json"}};
    for (auto& h : extra) req.headers.push_back(std::move(h));
    if (body) req.body = body->dump();
    auto r = HttpClient().send(req);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : HttpResponse{};
  }

  std::vector<Json> log_lines() {
    std::vector<Json> out;
    std::string text = read_file(dir_ / "logs/relay-proxy.log").value_or("");
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(Json::parse(text.substr(at, nl - at)));
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::ScopedEnv> env_;
  std::unique_ptr<FakeProvider> fake_;
  std::unique_ptr<RelayProxy> proxy_;
  std::string base_;
};

TEST_F(RelayProxyTest, RegistersAddressesAndRefusesBadOnes) {
  std::string id = relay_provider_id(fake_->api() + "/v1");
  EXPECT_TRUE(base_.ends_with("/" + id + "/v1")) << base_;
  EXPECT_EQ(proxy_->relay_proxy_url(fake_->api() + "/v1").value(), base_);
  auto other = proxy_->relay_proxy_url(fake_->api());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->substr(0, other->rfind('/')), base_.substr(0, base_.rfind('/', base_.size() - 4)));
  EXPECT_NE(relay_provider_id("https://A.example/v1"), relay_provider_id("https://a.example/v1"));
  EXPECT_NE(relay_provider_id("https://a.example/v1"), relay_provider_id("https://a.example/v2"));
  EXPECT_EQ(relay_api_version_segment("https://a.example/api/v4"),
            (std::pair<std::string, std::string>{"https://a.example/api", "/v4"}));
  EXPECT_EQ(relay_api_version_segment("https://a.example/v1beta").second, "");
  EXPECT_EQ(relay_api_version_segment("https://a.example/v").second, "");
  struct Case {
    std::string address, error;
  };
  const Case cases[] = {
      {"http://a.example", "Адрес провайдера должен начинаться с https://"},
      {"HTTPS://a.example", "Адрес провайдера должен начинаться с https://"},
      {"https://", "Адрес провайдера должен начинаться с https://"},
      {"https://[::1", "Неверный адрес провайдера"},
      {"https://a.example/v1?", "Адрес провайдера не должен содержать ключи, query или fragment"},
      {"https://a.example/v1#", "Адрес провайдера не должен содержать ключи, query или fragment"},
      {"https://user@a.example", "Адрес провайдера не должен содержать ключи, query или fragment"},
  };
  for (const auto& c : cases) {
    auto r = proxy_->relay_proxy_url(c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().message, c.error) << c.address;
  }
}

TEST_F(RelayProxyTest, AnswersRefusedRoutesItselfWithoutALogLine) {
  std::string root = base_.substr(0, base_.rfind('/', base_.size() - 4));
  std::string id = base_.substr(root.size() + 1, 16);
  struct Case {
    std::string method, url;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"GET", root + "/" + id, 404, "Нет такого пути у провайдера"},
      {"GET", root + "/0000000000000000/v1/models", 404, "Этот адрес провайдера не настроен в приложении"},
      {"DELETE", root + "/0000000000000000/v1/models", 404, "Этот адрес провайдера не настроен в приложении"},
      {"DELETE", base_ + "/models", 405, "Только GET и POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    auto r = call(c.method, c.url);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Json::parse(r.body)["error"]["message"], c.message);
  }
  // Sent raw: a client library would resolve the dots itself, and each of these means another
  // path to some upstream.
  const std::string tails[] = {"../models", "%2e%2e/models", ".%2E/x", "models/../../oauth", "/models",
                               "models//x", "a%2fb",         "a%5Cb",  "a\\b",             "./models"};
  for (const auto& t : tails) {
    SCOPED_TRACE(t);
    auto got = testing::raw_http(testing::port_of(root), "GET /" + id + "/v1/" + t + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 404 Not Found\r\n")) << got;
    EXPECT_NE(got.find("Нет такого пути у провайдера"), std::string::npos);
  }
  auto pre = call("OPTIONS", root + "/unregistered/x");
  EXPECT_EQ(pre.status, 204);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(RelayProxyTest, ForwardsOnlyThreeHeadersAndRelaysRepliesUnchanged) {
  auto r = call("POST", base_ + "/chat/completions?x=1",
                Json{{"model", "model-a"}, {"messages", Json::array()}},
                {{"x-api-key", "other"}, {"User-Agent", "ua"}, {"x-velquin-run-id", "r1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["choices"][0]["message"]["content"], "Готово");
  EXPECT_EQ(r.header_values("access-control-expose-headers"), std::vector<std::string>{"x-request-id, request-id"});
  EXPECT_EQ(r.header_values("x-request-id"), std::vector<std::string>{"req-whole-1"});
  Json sent = fake_->requests().back();
  EXPECT_EQ(sent["url"], "/v1/chat/completions?x=1");
  EXPECT_EQ(sent["headers"]["authorization"], "Bearer sk-test");
  EXPECT_FALSE(sent["headers"].contains("x-api-key"));
  EXPECT_FALSE(sent["headers"].contains("x-velquin-run-id"));
  EXPECT_NE(sent["headers"]["user-agent"], "ua");

  HttpRequest keyless;
  keyless.url = base_ + "/models";
  auto refused = HttpClient().send(keyless);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, R"({"error":{"message":"bad key"}})");
  EXPECT_TRUE(refused->header_values("content-length").empty());

  auto moved = call("GET", base_ + "/redirect");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header_values("location"), std::vector<std::string>{"https://example.invalid/"});
}

// What the server's end of `client`'s connection has received and not read yet, from the
// kernel's table of this machine's TCP sockets.
std::optional<long> unread_by_server(const testing::LoopbackSocket& client) {
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  len = sizeof peer;
  if (::getpeername(client.fd(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  std::istringstream table(read_file("/proc/net/tcp").value_or(""));
  for (std::string line; std::getline(table, line);) {
    unsigned own_port = 0, remote_port = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %*x %lx:%lx", &own_port, &remote_port, &tx, &rx) != 4) continue;
    if (own_port == ntohs(peer.sin_port) && remote_port == ntohs(local.sin_port)) return static_cast<long>(rx);
  }
  return std::nullopt;
}

// Bodies held across connections stay within the proxy's bound: while one caller has announced
// most of it (each byte counted twice: as read, and for the log's parse of it), another's body is
// refused with 503 before it is read, and served once it is free.
TEST_F(RelayProxyTest, RefusesBodiesPastWhatItHoldsAtOnceAndRecovers) {
  RelaySettings s;
  s.log_dir = dir_ / "small-logs";
  s.extra_root_pem = read_file(dir_ / "ca.pem").value();
  s.max_buffered_bodies = 1000;
  RelayProxy small(s);
  std::string base = small.relay_proxy_url(fake_->api() + "/v1").value();
  const int port = testing::port_of(base);
  const std::string path = base.substr(base.find('/', 8)) + "/chat/completions";
  Json body = {{"model", "model-a"}, {"messages", Json::array()}};
  // Read to the proxy's close: its share of the budget is given back before it closes.
  const std::string whole = "POST " + path + " HTTP/1.1\r\nAuthorization: Bearer sk-test\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(body.dump().size()) + "\r\n\r\n" + body.dump();
  EXPECT_TRUE(testing::raw_http(port, whole).starts_with("HTTP/1.1 200 "));
  {
    testing::LoopbackSocket holder(port);
    ASSERT_TRUE(holder.send("POST " + path + " HTTP/1.1\r\nContent-Length: 490\r\n\r\n{"));
    // The holder's share is taken as soon as its head is read, before the proxy waits for more.
    ASSERT_TRUE(testing::eventually([&] { return unread_by_server(holder) == 0; }));
    auto busy = call("POST", base + "/chat/completions", body);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(Json::parse(busy.body)["error"]["message"], kBodiesHeld);
    // A body the proxy could never hold is told so, whoever holds the budget now; the caller sends
    // its whole body and reads the answer, instead of meeting a reset.
    const std::string big(600, 'x');
    std::string refused = testing::raw_http(port, "POST " + path + " HTTP/1.1\r\nContent-Length: 600\r\n\r\n" + big);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 413 ")) << refused;
    EXPECT_NE(refused.find("тело запроса больше, чем прокси провайдера может принять (500 байт)"), std::string::npos) << refused;
  }
  // The held body's share is given back once its connection has gone.
  EXPECT_TRUE(testing::eventually([&] { return call("POST", base + "/chat/completions", body).status == 200; }));
}

#if defined(__SANITIZE_ADDRESS__)
// The heap bytes the process holds, counted through the sanitizer's allocator hooks, and the most
// it held since the last reset.
std::atomic<long long> heap_now{0}, heap_peak{0};

void count_malloc(const volatile void*, std::size_t size) {
  long long now = heap_now += static_cast<long long>(size);
  for (long long peak = heap_peak.load(); now > peak && !heap_peak.compare_exchange_weak(peak, now);) {
  }
}

void count_free(const volatile void* ptr) {
  if (ptr) heap_now -= static_cast<long long>(__sanitizer_get_allocated_size(ptr));
}

// Starts a fresh peak; gives the bytes held now, which the peak is measured from.
long long reset_heap_peak() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free) != 0;
  EXPECT_TRUE(installed);
  heap_peak = heap_now.load();
  return heap_now.load();
}
#endif

// Many callers of bodies far past the budget at once: what the proxy holds of them (its read
// buffers, the log's parse, the request to the provider) stays near the budget, not a multiple of
// it. The provider holds each admitted stream after its first event, so the admitted bodies are
// all held at the moment the callers have their answers.
TEST_F(RelayProxyTest, HoldsNoMoreOfLargeBodiesThanItsBudget) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the heap is counted through the address sanitizer's allocator hooks";
#else
  constexpr std::size_t kBody = std::size_t{6} << 20, kBudget = std::size_t{24} << 20, kSlack = std::size_t{8} << 20;
  constexpr int kCallers = 12;
  RelaySettings s;
  s.log_dir = dir_ / "large-logs";
  s.extra_root_pem = read_file(dir_ / "ca.pem").value();
  s.max_buffered_bodies = kBudget;
  RelayProxy proxy(s);
  std::string base = proxy.relay_proxy_url(fake_->api() + "/v1").value();
  const int port = testing::port_of(base);
  const std::string body =
      Json{{"model", "hold-after-first"},
           {"stream", true},
           {"messages", Json::array({{{"role", "user"}, {"content", std::string(kBody, 'a')}}})}}
          .dump();
  const std::string head = "POST " + base.substr(base.find('/', 8)) +
                           "/chat/completions HTTP/1.1\r\nAuthorization: Bearer sk-test\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  std::vector<std::string> replies(kCallers);
  const long long before = reset_heap_peak();
  {
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] {
        testing::LoopbackSocket caller(port);
        EXPECT_TRUE(caller.send(head) && caller.send(body)) << "caller " << i << " could not send its whole body";
        std::string& got = replies[i];
        char buf[4096];
        // A stream is read to its first event (the provider holds it there); a refusal to its end.
        while (got.find("data: ") == std::string::npos) {
          ssize_t n = ::recv(caller.fd(), buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
      });
    for (auto& c : callers) c.join();
  }
  const long long peak = heap_peak.load() - before;
  HttpRequest release;
  release.url = fake_->base() + "/__control/release";
  EXPECT_TRUE(HttpClient().send(release));
  // Each admitted stream holds twice its body (as read, and the log's parse of it) until it ends,
  // so exactly the budget's worth of callers stream; every other one is told why it was refused.
  const int admitted = static_cast<int>(kBudget / (2 * body.size()));
  int streamed = 0, refused = 0;
  for (int i = 0; i < kCallers; ++i) {
    const std::string& r = replies[i];
    SCOPED_TRACE("caller " + std::to_string(i) + ": " + r.substr(0, r.find("\r\n")));
    if (r.starts_with("HTTP/1.1 200 ")) {
      EXPECT_NE(r.find("data: "), std::string::npos);
      ++streamed;
      continue;
    }
    ASSERT_TRUE(r.starts_with("HTTP/1.1 503 ")) << "neither streamed nor refused with a reason: [" << r << "]";
    auto body_at = r.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    // The answer is read to the proxy's close, after the caller has sent its whole body.
    EXPECT_EQ(Json::parse(r.substr(body_at + 4))["error"]["message"], kBodiesHeld);
    ++refused;
  }
  EXPECT_EQ(streamed, admitted);
  EXPECT_EQ(refused, kCallers - admitted);
  EXPECT_LE(peak, static_cast<long long>(kBudget + kSlack)) << "held at most " << (peak >> 20) << " MiB";
#endif
}

TEST_F(RelayProxyTest, LogsTwoLinesPerExchangePairedByTransportId) {
  const std::string attempt = "attempt:0f8fad5b-d9cb-469f-a165-70867728950e";
  Json body = {{"model", "model-a"}, {"stream", true}, {"stream_options", {{"include_usage", true}}},
               {"messages", Json::array()}};
  auto r = call("POST", base_ + "/chat/completions", body,
                {{"x-velquin-run-id", "run-7"}, {"x-velquin-attempt-id", attempt}});
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Один "), std::string::npos);
  EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n"));
  call("GET", base_ + "/models");

  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["event"], "started");
  EXPECT_EQ(lines[1]["event"], "finished");
  EXPECT_EQ(lines[0]["transport_id"], lines[1]["transport_id"]);
  EXPECT_EQ(lines[0]["time_ms"], lines[1]["time_ms"]);
  EXPECT_NE(lines[0]["transport_id"], lines[2]["transport_id"]);
  const Json& done = lines[1];
  EXPECT_EQ(done["run_id"], "run-7");
  EXPECT_EQ(done["attempt_id"], attempt);
  EXPECT_EQ(done["upstream"], fake_->api());
  EXPECT_EQ(done["path"], "v1/chat/completions");
  EXPECT_EQ(done["model"], "model-a");
  EXPECT_EQ(done["stream"], true);
  EXPECT_EQ(done["usage_requested"], true);
  EXPECT_EQ(done["ended"], "eof");
  EXPECT_EQ(done["status"], 200);
  EXPECT_EQ(done["header_request_id"], "req-stream-1");
  EXPECT_EQ(done["saw_done"], true);
  EXPECT_EQ(done["finish_reason"], "stop");
  EXPECT_EQ(done["provider_request_id"], "chatcmpl-1");
  EXPECT_EQ(done["bytes"], r.body.size());
  EXPECT_EQ(done["usage"], Json::parse(R"({"input_tokens":11,"output_tokens":5,"cached_input_tokens":2,
                                           "cache_write_tokens":null,"reasoning_tokens":null})"));
  EXPECT_FALSE(lines[2].contains("run_id"));
  EXPECT_EQ(lines[3]["path"], "v1/models");
  EXPECT_EQ(lines[3]["sse_events"], 0);
  // Keys in byte order, compact, the provider key nowhere.
  std::string text = read_file(dir_ / "logs/relay-proxy.log").value();
  EXPECT_TRUE(text.starts_with("{\"attempt_id\":"));
  EXPECT_EQ(text.find("sk-test"), std::string::npos);
}

TEST_F(RelayProxyTest, AStreamThatBreaksOffEndsWithOneErrorEvent) {
  Json body = {{"model", "break-mid-stream"}, {"stream", true}, {"messages", Json::array()}};
  auto r = call("POST", base_ + "/chat/completions", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("три"), std::string::npos);
  auto at = r.body.rfind("data: {\"error\":{\"message\":\"Прокси: соединение с провайдером прервано (");
  ASSERT_NE(at, std::string::npos) << r.body;
  EXPECT_TRUE(r.body.ends_with(")\"}}\n\n"));
  EXPECT_EQ(log_lines().back()["ended"], "upstream_error");
}

// The provider sends its first event and then waits until the caller has seen it: a relay that
// held bytes back for more would never let the rest come.
TEST_F(RelayProxyTest, AnEventReachesTheCallerBeforeTheProviderSendsMore) {
  HttpRequest req;
  req.method = "POST";
  req.url = base_ + "/chat/completions";
  req.headers = {{"Authorization", "Bearer sk-test"}, {"Content-Type", "application/json"}};
  req.body = Json{{"model", "hold-after-first"}, {"stream", true}, {"messages", Json::array()}}.dump();
  std::string got, before_release;
  req.on_body = [&](const HttpBodyPiece& piece) {
    got.append(piece.data);
    if (before_release.empty() && got.find("Один ") != std::string::npos) {
      before_release = got;
      HttpRequest release;
      release.url = fake_->base() + "/__control/release";
      EXPECT_TRUE(HttpClient().send(release));
    }
    return true;
  };
  auto r = HttpClient().send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(before_release.find("два три"), std::string::npos);
  EXPECT_NE(got.find("два три"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("data: [DONE]\n\n")) << got;
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["ended"], "eof");
  EXPECT_EQ(lines[1]["bytes"], got.size());
  EXPECT_EQ(lines[1]["sse_events"], 4);
  EXPECT_EQ(lines[1]["saw_done"], true);
}

// Callers come and go on loopback, but the provider sees one TLS connection kept for them all;
// each request still carries only its own caller's key.
TEST_F(RelayProxyTest, KeepsTheProviderConnectionForLaterRequestsWithoutSharingCallersKeys) {
  Json stream = {{"model", "m"}, {"stream", true}, {"messages", Json::array()}};
  EXPECT_EQ(call("POST", base_ + "/chat/completions", stream).status, 200);
  EXPECT_EQ(call("GET", base_ + "/models").status, 200);
  HttpRequest other;
  other.url = base_ + "/models";
  auto refused = HttpClient().send(other);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(call("POST", base_ + "/chat/completions", stream).status, 200);

  HttpRequest count;
  count.url = fake_->base() + "/__control/connections";
  auto seen = HttpClient().send(count);
  ASSERT_TRUE(seen);
  Json counts = Json::parse(seen->body);
  EXPECT_EQ(counts["handshakes"], 1) << counts;
  EXPECT_EQ(counts["connections"], 1) << counts;
  auto got = fake_->requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got[2]["headers"].contains("authorization"));
  EXPECT_EQ(got[3]["headers"]["authorization"], "Bearer sk-test");
}

TEST_F(RelayProxyTest, AnUnreachableProviderGives502AndStillTwoLines) {
  auto dead = proxy_->relay_proxy_url("https://127.0.0.1:9/v1");
  ASSERT_TRUE(dead);
  auto r = call("GET", *dead + "/models");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Json::parse(r.body)["error"]["message"], "Нет связи с провайдером");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["ended"], "connect_error");
  EXPECT_FALSE(lines[1].contains("status"));
}

}  // namespace
}  // namespace velquin::relay_proxy
