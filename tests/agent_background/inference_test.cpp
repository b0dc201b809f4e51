#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "agent_background/agent_background.h"
#include "kernel_fixture.h"
#include "support/node_stand_in.h"
#include "support/support.h"

namespace velquin::agent_background {
namespace {

using namespace std::chrono_literals;

// Polls the condition every 10 ms. It is tested before the deadline is looked at, so it runs at
// least once even with a zero limit, and the steady clock keeps a change of the system time from
// shortening the wait.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Preparing the request

struct PrepareCase {
  std::string name;
  Json payload;
  std::string error = {};   // expected code or text; empty: success
  std::string target = {};  // expected on success
  // Whether a key must be attached to the prepared request.
  bool credential = false;
  // Names of the run headers that must be passed on, in order; empty means none may be.
  std::vector<std::string> run_headers = {};
};

// Builds an open request with a fixed id, so that a case has to spell out only its binding, its
// URL and sometimes its body.
Json model_payload(Json binding, std::string url, std::string body = "{}") {
  return {{"id", "s"}, {"binding", std::move(binding)}, {"url", std::move(url)}, {"body", std::move(body)}};
}

// Runs a table of payloads through prepare_inference_request. Each one must either fail with the
// given error or produce the exact target, the presence of a key and the run headers listed for
// it.
TEST(InferenceRequest, BindingsAndEndpointsAreConfined) {
  NativeEnvironment env;
  std::string giga_scope;
  // Puts the scope it was asked for into the path, so the expected target shows which scope was
  // chosen.
  env.giga_proxy = [&](std::string_view, std::string_view scope) -> Result<std::string> {
    giga_scope = scope;
    return "http://127.0.0.1:5555/" + std::string(scope) + "/v1";
  };
  // Only api and gigachat have a stored key. For other providers the lookup succeeds with nothing,
  // which is how the timeweb case comes to be sent without a credential.
  env.provider_key = [](std::string_view key) -> Result<std::optional<std::string>> {
    if (key == "modelProviders.api.apiKey" || key == "modelProviders.gigachat.apiKey") return std::optional<std::string>("k");
    return std::optional<std::string>();
  };
  // Gives the plain http cases one name with a private address and makes every other name public.
  env.settings.resolve = [](const std::string& host, std::uint16_t) -> Result<std::vector<agent_tools::IpAddress>> {
    if (host == "gpu.lan") return std::vector{*agent_tools::IpAddress::parse("192.168.1.20")};
    return std::vector{*agent_tools::IpAddress::parse("93.184.216.34")};
  };
  // Names the endpoints that may receive a key. The third argument repeats the base unless the
  // binding has a modelSourceUrl of its own, as in the last gigachat entry. The ollama and timeweb
  // cases pass without being noted, since no key goes with them.
  env.bindings->note("api", "https://api.example/v1", "https://api.example/v1");
  env.bindings->note("api", "http://10.0.0.5:8000/v1", "http://10.0.0.5:8000/v1");
  env.bindings->note("gigachat", "https://giga.example/GIGACHAT_API_CORP/v1", "https://giga.example/GIGACHAT_API_CORP/v1");
  env.bindings->note("gigachat", "https://giga.example/v1", "https://upstream.example/api/v1");

  const Json ollama = {{"provider", "ollama"}, {"baseUrl", "http://127.0.0.1:11434/"}};
  const Json api = {{"provider", "api"}, {"baseUrl", "https://api.example/v1"}};
  // One header that may pass, the same name in mixed case, an unrelated name and a value of 257
  // bytes. Of these only x-velquin-run-id is expected to come out.
  const Json run_headers = {{"x-velquin-run-id", "run-1"}, {"X-Velquin-Run-Id", "mixed"}, {"x-other", "o"},
                            {"x-velquin-attempt-id", std::string(257, 'a')}};
  // This base has no scope segment in its path, so the expected target carries the default
  // GIGACHAT_API_PERS.
  Json giga_headers = model_payload({{"provider", "gigachat"}, {"baseUrl", "https://giga.example/v1"},
                                     {"modelSourceUrl", "https://upstream.example/api/v1"}},
                                    "https://giga.example/v1/chat/completions");
  giga_headers["headers"] = run_headers;
  // The same headers on an api binding, where none of them may be sent on.
  Json api_headers = model_payload(api, "https://api.example/v1/chat/completions");
  api_headers["headers"] = run_headers;

  // Cases that expect an error leave the later columns at their defaults, as the loop doesn't look
  // at them. In "source address wins" the URL is checked against port 1, but the target is the
  // path /v1/responses on port 2. The two body cases sit on either side of 6 * 1024 * 1024 =
  // 6291456 bytes.
  const PrepareCase cases[] = {
      {"trailing slash trimmed", model_payload(ollama, "http://127.0.0.1:11434/api/chat"), "",
       "http://127.0.0.1:11434/api/chat"},
      {"extra slash after the path", model_payload(api, "https://api.example/v1/chat/completions/"), "native_endpoint_changed"},
      {"unknown path", model_payload(api, "https://api.example/v1/v2/chat/completions"), "native_endpoint_changed"},
      {"other base", model_payload(api, "https://evil.example/v1/chat/completions"), "native_endpoint_changed"},
      {"source address wins",
       model_payload({{"provider", "ollama"}, {"baseUrl", "http://127.0.0.1:1"}, {"modelSourceUrl", "http://127.0.0.1:2/"}},
                     "http://127.0.0.1:1/v1/responses"),
       "", "http://127.0.0.1:2/v1/responses"},
      {"duvod over http", model_payload({{"provider", "duvod"}, {"baseUrl", "http://10.0.0.5:8000/v1"}},
                                        "http://10.0.0.5:8000/v1/chat/completions"), "native_endpoint_changed"},
      {"api over http in the private network", model_payload({{"provider", "api"}, {"baseUrl", "http://10.0.0.5:8000/v1"}},
                                                             "http://10.0.0.5:8000/v1/chat/completions"),
       "", "http://10.0.0.5:8000/v1/chat/completions", true},
      {"plain http to a public host", model_payload({{"provider", "ollama"}, {"baseUrl", "http://93.184.216.34"}},
                                                    "http://93.184.216.34/api/chat"), "native_endpoint_changed"},
      {"plain http to a public name", model_payload({{"provider", "ollama"}, {"baseUrl", "http://models.example"}},
                                                    "http://models.example/api/chat"), "native_endpoint_changed"},
      {"plain http to a private name", model_payload({{"provider", "ollama"}, {"baseUrl", "http://gpu.lan:11434"}},
                                                     "http://gpu.lan:11434/api/chat"), "", "http://gpu.lan:11434/api/chat"},
      {"empty query", model_payload({{"provider", "ollama"}, {"baseUrl", "http://127.0.0.1:1?"}},
                                    "http://127.0.0.1:1?/api/chat"), "native_endpoint_changed"},
      {"empty fragment", model_payload({{"provider", "ollama"}, {"baseUrl", "http://127.0.0.1:1"}, {"modelSourceUrl", "http://127.0.0.1:1#"}},
                                       "http://127.0.0.1:1/api/chat"), "native_endpoint_changed"},
      {"user name", model_payload({{"provider", "ollama"}, {"baseUrl", "http://u@127.0.0.1:1"}},
                                  "http://u@127.0.0.1:1/api/chat"), "native_endpoint_changed"},
      {"gigachat scope from the base", model_payload({{"provider", "gigachat"}, {"baseUrl", "https://giga.example/GIGACHAT_API_CORP/v1"}},
                                                     "https://giga.example/GIGACHAT_API_CORP/v1/chat/completions"),
       "", "http://127.0.0.1:5555/GIGACHAT_API_CORP/v1/chat/completions", true},
      {"gigachat default scope and run headers", giga_headers, "",
       "http://127.0.0.1:5555/GIGACHAT_API_PERS/v1/chat/completions", true, {"x-velquin-run-id"}},
      {"api sends no run headers", api_headers, "", "https://api.example/v1/chat/completions", true},
      {"no stored key", model_payload({{"provider", "timeweb"}, {"baseUrl", "https://tw.example"}}, "https://tw.example/responses"),
       "", "https://tw.example/responses", false},
      {"key for an endpoint the front end never named",
       model_payload({{"provider", "api"}, {"baseUrl", "https://kernel-chosen.example/v1"}},
                     "https://kernel-chosen.example/v1/chat/completions"), "native_endpoint_changed"},
      {"unknown provider", model_payload({{"provider", "other"}, {"baseUrl", "https://x"}}, "https://x/responses"),
       "unsupported_provider"},
      {"no provider", model_payload({{"baseUrl", "https://x"}}, "https://x/responses"), "native_invalid_request"},
      {"empty body", model_payload(ollama, "http://127.0.0.1:11434/api/chat", ""), "native_invalid_request"},
      {"body of 6 MiB", model_payload(ollama, "http://127.0.0.1:11434/api/chat", std::string(6291456, 'b')), "",
       "http://127.0.0.1:11434/api/chat"},
      {"body past 6 MiB", model_payload(ollama, "http://127.0.0.1:11434/api/chat", std::string(6291457, 'b')),
       "native_input_limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = prepare_inference_request(c.payload, env);
    if (!c.error.empty()) {
      // A failed ASSERT leaves the whole test, so the cases after it don't run.
      ASSERT_FALSE(got);
      // An error may have only a text, so the message is compared when the code is empty.
      EXPECT_EQ(got.error().code.empty() ? got.error().message : got.error().code, c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->target, c.target);
    // Only the presence of a key is checked, not its value.
    EXPECT_EQ(!got->credential.empty(), c.credential);
    std::vector<std::string> names;
    for (const auto& h : got->run_headers) names.push_back(h.name);
    EXPECT_EQ(names, c.run_headers);
  }
  // The path match is case-sensitive: "/V1" is not "/v1".
  EXPECT_EQ(match_inference_path("/v1/chat/completions"), "/v1/chat/completions");
  EXPECT_FALSE(match_inference_path("/V1/chat/completions"));

  // A secure store that cannot be opened gives its own text; another read failure a code.
  env.provider_key = [](std::string_view) -> Result<std::optional<std::string>> { return fail(Error("Войдите в аккаунт")); };
  // This api base was noted above, so the request gets as far as the key lookup.
  auto closed = prepare_inference_request(model_payload(api, "https://api.example/v1/responses"), env);
  ASSERT_FALSE(closed);
  // The Russian text asks the user to sign in to the account, and it must arrive unchanged.
  EXPECT_EQ(closed.error().message, "Войдите в аккаунт");
  env.provider_key = [](std::string_view) -> Result<std::optional<std::string>> { return fail(Error("read", "locked")); };
  closed = prepare_inference_request(model_payload(api, "https://api.example/v1/responses"), env);
  ASSERT_FALSE(closed);
  // The store's own error is replaced here: neither "read" nor "locked" may come back as the code.
  EXPECT_EQ(closed.error().code, "provider_credentials_missing");
}

// Checks that a Start command adds its binding to the known endpoints. The base is given with two
// trailing slashes and looked up without them, so both must be trimmed. There is no
// modelSourceUrl, so the base also serves as the source address.
TEST(InferenceRequest, TheFrontEndsStartNamesTheKeysEndpoint) {
  ProviderBindings bindings;
  bindings.note_command({{"command", "Start"},
                         {"request", {{"binding", {{"provider", "api"}, {"baseUrl", "https://a.example/v1//"}}}}}});
  EXPECT_TRUE(bindings.known("api", "https://a.example/v1", "https://a.example/v1"));
  // A noted address counts only for the provider it was noted with.
  EXPECT_FALSE(bindings.known("duvod", "https://a.example/v1", "https://a.example/v1"));
  // A command without a request must be accepted and add nothing.
  bindings.note_command({{"command", "Work"}});
  EXPECT_FALSE(bindings.known("api", "https://b.example/v1", "https://b.example/v1"));
}

TEST(InferenceRequest, LocalNetworkAddresses) {
  struct Case {
    const char* ip;
    bool local;
  };
  const Case cases[] = {{"127.0.0.1", true},   {"10.1.2.3", true},    {"172.16.0.1", true}, {"172.32.0.1", false},
                        {"192.168.0.1", true}, {"169.254.1.1", true}, {"8.8.8.8", false},   {"::1", true},
                        {"fd00::1", true},     {"fe80::1", true},     {"2001:db8::1", false}, {"::ffff:10.0.0.1", true},
                        {"::ffff:8.8.8.8", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(is_local_network_address(*agent_tools::IpAddress::parse(c.ip)), c.local);
  }
}

// ---------------------------------------------------------------------------------------------
// Streams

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

// A provider that answers every connection with `head`, then the `pieces`, and then keeps the
// connection open without a word until it is stopped.
class ScriptedProvider {
 public:
  ScriptedProvider(std::string head, std::vector<std::string> pieces = {}) : head_(std::move(head)), pieces_(std::move(pieces)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so the system picks a free one, and getsockname reads it back for
    // base().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last: the socket already listens and the port is known, so a client can connect as
    // soon as the constructor returns.
    accept_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. The accept thread is joined before connections_ is walked, because
  // accept_loop appends to that vector, and the listening socket is closed only when nothing polls
  // it any more.
  ~ScriptedProvider() {
    stop_ = true;
    accept_.join();
    for (auto& t : connections_) t.join();
    ::close(listen_fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Waits in steps of 20 ms so that stop_ is noticed soon. False means the server is stopping;
  // true may also mean a hangup or an error, which the following accept or read then runs into.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void accept_loop() {
    while (wait_readable(listen_fd_)) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is skipped and the loop goes on. Each connection gets its own thread, so
      // several streams can be held open at once.
      if (fd >= 0) connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string got;
    char buf[4096];
    // Reads up to the blank line that ends the request headers. The reply doesn't wait for the
    // rest of a body.
    while (got.find("\r\n\r\n") == std::string::npos && wait_readable(fd)) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // Write failures are ignored because the client may already have gone. With an empty head
    // nothing is sent, which leaves the client waiting for a response.
    if (!head_.empty()) (void)write_fully(fd, head_);
    for (const auto& p : pieces_) {
      (void)write_fully(fd, p);
      // The pause makes it likely that the client receives the pieces one at a time.
      std::this_thread::sleep_for(30ms);
    }
    while (!stop_) std::this_thread::sleep_for(10ms);
    ::close(fd);
  }

  std::string head_;
  std::vector<std::string> pieces_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the destructor and read by the accept thread and every connection thread, hence
  // atomic.
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> connections_;
};

// Frames data as one HTTP chunk with its length in hex: the 9 bytes of "data: 1\n\n" get the size
// line "9", and 16 bytes get "10". The closing zero-length chunk is not added, so a body made only
// of these never ends.
std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

class InferenceStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string d = dir_.path().string();
    std::string make =
        "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=TestCA "
        ">/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 "
        ">/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && openssl x509 -req -in srv.csr -CA ca.pem "
        "-CAkey ca.key -CAcreateserial -out srv.pem -days 1 -extfile ext.cnf >/dev/null 2>&1";
    // The commands are chained with &&, so a failure in any of them gives a nonzero status and
    // stops the setup here.
    ASSERT_EQ(std::system(make.c_str()), 0);
    env_vars_ = std::make_unique<testing::ScopedEnv>(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"VELQUIN_TEST_TLS_DIR", d}, {"VELQUIN_EXTRA_CA_CERT", std::nullopt}});
    fake_ = std::make_unique<FakeProvider>();
    ASSERT_FALSE(fake_->api().empty());
    env_.settings.extra_root_pem = read_file(dir_ / "ca.pem").value();
    env_.provider_key = [](std::string_view) -> Result<std::optional<std::string>> { return std::optional<std::string>("sk-test"); };
    // Every provider has a key here, so the endpoint has to be noted or the open would fail with
    // native_endpoint_changed.
    env_.bindings->note("api", fake_->api() + "/v1", fake_->api() + "/v1");
  }

  // Starts a fresh transport from env_ as it is now; tests that need other settings change them
  // before calling this.
  std::shared_ptr<KernelNativeTransport> transport() {
    auto t = start_kernel_native_transport(env_, dir_.path());
    EXPECT_TRUE(t);
    return *t;
  }

  Json open_payload(std::string id, std::string model = "model-a") const {
    Json body = {{"model", model}, {"stream", true}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}};
    return {{"id", std::move(id)},
            {"binding", {{"provider", "api"}, {"baseUrl", fake_->api() + "/v1"}}},
            {"url", fake_->api() + "/v1/chat/completions"},
            {"body", body.dump()}};
  }
  // A request over plain http to a ScriptedProvider. Its ollama binding on loopback needs no noted
  // endpoint.
  static Json local_payload(std::string id, const std::string& base) {
    return {{"id", std::move(id)}, {"binding", {{"provider", "ollama"}, {"baseUrl", base}}}, {"url", base + "/api/chat"}, {"body", "{}"}};
  }

  static Result<Json> call(KernelNativeTransport& t, std::string method, Json payload) {
    return t.handle_native_request({{"method", std::move(method)}, {"payload", std::move(payload)}});
  }
  // Gives "" for a success, so comparing with an expected code also fails when the call went
  // through.
  static std::string code(const Result<Json>& r) { return r ? "" : r.error().code; }

  // Reads to the end: the body, or the failure code.
  static Result<std::string> drain(KernelNativeTransport& t, const std::string& id) {
    std::string body;
    for (;;) {
      auto r = VQ_TRY(call(t, "ModelRead", {{"id", id}}));
      if (r["done"] == true) {
        // The closing reply must carry no data, so returning here loses nothing.
        EXPECT_FALSE(r.contains("data"));
        return body;
      }
      // Pieces are decoded one by one and joined as bytes, so a piece may end in the middle of a
      // character.
      body += base64_decode(r["data"].get<std::string>()).value();
    }
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::ScopedEnv> env_vars_;
  std::unique_ptr<FakeProvider> fake_;
  NativeEnvironment env_;
};

// Follows one stream from open to end over TLS and then looks at what the provider received.
TEST_F(InferenceStreams, HeadThenPiecesThenTheEnd) {
  auto t = transport();
  auto head = call(*t, "ModelOpen", open_payload("s1"));
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ((*head)["status"], 200);
  // The headers are compared as a whole, so any further response header that was passed on would
  // fail the test.
  EXPECT_EQ((*head)["headers"], Json({{"content-type", "text/event-stream"}, {"x-request-id", "req-stream-1"}}));
  auto body = drain(*t, "s1");
  ASSERT_TRUE(body) << body.error().code;
  EXPECT_NE(body->find("Один "), std::string::npos);
  EXPECT_TRUE(body->ends_with("data: [DONE]\n\n"));
  // Reading to the end removes the stream, so one more read finds none.
  EXPECT_EQ(code(call(*t, "ModelRead", {{"id", "s1"}})), "native_stream_missing");
  EXPECT_EQ(t->live_streams(), 0u);
  // The key went to the provider, with the body unchanged.
  auto seen = fake_->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["headers"]["authorization"], "Bearer sk-test");
  EXPECT_EQ(Json::parse(seen.back()["body"].get<std::string>())["model"], "model-a");
}

TEST_F(InferenceStreams, TheNinthStreamIsRefusedUntilOneEnds) {
  auto t = transport();
  // None of these streams is read, so all eight stay live and fill the limit.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(call(*t, "ModelOpen", open_payload("s" + std::to_string(i)))) << i;
  EXPECT_EQ(code(call(*t, "ModelOpen", open_payload("s8"))), "native_busy");
  // Even at the limit, an id already in use gets its own error rather than native_busy.
  EXPECT_EQ(code(call(*t, "ModelOpen", open_payload("s3"))), "native_request_already_sent");
  ASSERT_TRUE(drain(*t, "s3"));
  // Draining s3 freed one place. The earlier native_busy refusal must not have used up the id s8.
  EXPECT_TRUE(call(*t, "ModelOpen", open_payload("s8")));
  ASSERT_TRUE(drain(*t, "s0"));  // the refused second open left the first stream as it was
}

TEST_F(InferenceStreams, CancelledIdsStayCancelled) {
  auto t = transport();
  // Cancelling an id that was never opened succeeds and is remembered, so an open that arrives
  // after its own cancel is still refused.
  EXPECT_EQ(*call(*t, "ModelCancel", {{"id", "early"}}), Json({{"cancelled", true}}));
  EXPECT_EQ(code(call(*t, "ModelOpen", open_payload("early"))), "aborted");

  ASSERT_TRUE(call(*t, "ModelOpen", open_payload("live")));
  ASSERT_TRUE(call(*t, "ModelCancel", {{"id", "live"}}));
  // Cancelling a live stream removes it at once, while its id stays refused for later opens.
  EXPECT_EQ(code(call(*t, "ModelRead", {{"id", "live"}})), "native_stream_missing");
  EXPECT_EQ(code(call(*t, "ModelOpen", open_payload("live"))), "aborted");
  EXPECT_EQ(t->live_streams(), 0u);
}

TEST_F(InferenceStreams, AnOpenWaitingForItsHead) {
  // Accepts the connection but never sends a byte, so no response head arrives.
  ScriptedProvider silent("");
  env_.settings.head_timeout = 300ms;
  auto t = transport();
  EXPECT_EQ(code(call(*t, "ModelOpen", local_payload("slow", silent.base()))), "inference_timeout");
  EXPECT_EQ(t->live_streams(), 0u);

  // Long enough that only the cancel below can end the open.
  env_.settings.head_timeout = 30s;
  t = transport();
  std::thread opener([&] { EXPECT_EQ(code(call(*t, "ModelOpen", local_payload("waits", silent.base()))), "aborted"); });
  // Waits until the open is counted as live. A cancel sent before that would test the early cancel
  // from the test above instead.
  ASSERT_TRUE(wait_until([&] { return t->live_streams() == 1; }, 5s));
  // An open without a head takes up a place among the live streams but can't be read yet.
  EXPECT_EQ(code(call(*t, "ModelRead", {{"id", "waits"}})), "native_stream_missing");
  ASSERT_TRUE(call(*t, "ModelCancel", {{"id", "waits"}}));
  opener.join();
  EXPECT_EQ(t->live_streams(), 0u);
}

TEST_F(InferenceStreams, AStalledBodyTimesOutEachReadAndClosingEndsIt) {
  // One chunk and no closing chunk: the first read gets data and later ones have to wait.
  ScriptedProvider stalls("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
                          {chunk("data: 1\n\n")});
  env_.settings.piece_timeout = 200ms;
  auto t = transport();
  ASSERT_TRUE(call(*t, "ModelOpen", local_payload("s", stalls.base())));
  auto first = call(*t, "ModelRead", {{"id", "s"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(base64_decode((*first)["data"].get<std::string>()).value(), "data: 1\n\n");
  EXPECT_EQ(code(call(*t, "ModelRead", {{"id", "s"}})), "inference_timeout");
  // A timeout fails only that read. The stream stays live, and the next read waits and times out
  // again.
  EXPECT_EQ(code(call(*t, "ModelRead", {{"id", "s"}})), "inference_timeout");
  EXPECT_EQ(t->live_streams(), 1u);

  // With 30 s per piece, a timeout can't be what ends the blocked read; close() has to.
  env_.settings.piece_timeout = 30s;
  auto later = transport();
  // The id "s" is free again because this is a new transport.
  ASSERT_TRUE(call(*later, "ModelOpen", local_payload("s", stalls.base())));
  // Takes the only piece, so that the reader thread's call has nothing left to return.
  ASSERT_TRUE(call(*later, "ModelRead", {{"id", "s"}}));
  std::atomic<bool> reading = false;
  std::thread reader([&] {
    reading = true;
    // On a busy machine the read may only begin after the close, when the stream is already gone
    auto got = code(call(*later, "ModelRead", {{"id", "s"}}));
    EXPECT_TRUE(got == "aborted" || got == "native_stream_missing") << got;
  });
  ASSERT_TRUE(wait_until([&] { return reading.load(); }, 30s));
  // The flag is set just before the call, so this gives the read time to start waiting.
  std::this_thread::sleep_for(100ms);
  later->close();
  reader.join();
  EXPECT_EQ(later->live_streams(), 0u);
  // After close() even an unused id is refused.
  EXPECT_EQ(code(call(*later, "ModelOpen", local_payload("t", stalls.base()))), "aborted");
}

TEST_F(InferenceStreams, ErrorStatusesAreReportedAndTheirBodyRead) {
  // X-Request-Id holds bytes outside ASCII and is expected to be dropped, while the plain
  // Request-Id gets through.
  ScriptedProvider limited(
      "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 7\r\nX-Request-Id: caf\xc3\xa9\r\nRequest-Id: r-1\r\n"
      "Content-Length: 10\r\n\r\nslow down!");
  auto t = transport();
  auto head = call(*t, "ModelOpen", local_payload("s", limited.base()));
  // An HTTP error status still counts as a successful open: the caller sees 429 and can read the
  // body.
  ASSERT_TRUE(head) << head.error().code;
  EXPECT_EQ(*head, Json({{"headers", {{"request-id", "r-1"}, {"retry-after", "7"}}}, {"status", 429}}));
  auto body = drain(*t, "s");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "slow down!");
}

TEST_F(InferenceStreams, AnOversizedPieceEndsTheStream) {
  // The first chunk has 16 bytes, twice the limit of 8 set below.
  ScriptedProvider big("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", {chunk("0123456789abcdef"), chunk("more")});
  env_.settings.max_piece = 8;
  auto t = transport();
  ASSERT_TRUE(call(*t, "ModelOpen", local_payload("s", big.base())));
  EXPECT_EQ(code(call(*t, "ModelRead", {{"id", "s"}})), "native_output_limit");
  // Unlike a timeout, a piece over the limit removes the stream.
  EXPECT_EQ(code(call(*t, "ModelRead", {{"id", "s"}})), "native_stream_missing");
}

TEST_F(InferenceStreams, IdsAndUnreachableProviders) {
  ScriptedProvider quick("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto t = transport();
  // 128 bytes is the longest id accepted; 129 bytes and an empty id are refused.
  EXPECT_TRUE(call(*t, "ModelOpen", local_payload(std::string(128, 'i'), quick.base())));
  EXPECT_EQ(code(call(*t, "ModelOpen", local_payload(std::string(129, 'i'), quick.base()))), "native_invalid_request");
  EXPECT_EQ(code(call(*t, "ModelOpen", local_payload("", quick.base()))), "native_invalid_request");

  // The port is meant to have no listener, so the connection fails and no stream may be left
  // behind.
  testing::ReservedPort vacant;
  std::string closed = "http://127.0.0.1:" + std::to_string(vacant.number());
  EXPECT_EQ(code(call(*t, "ModelOpen", local_payload("refused", closed))), "provider_unavailable");
  EXPECT_EQ(t->live_streams(), 1u);  // only the 128-byte id
}

// The kernel drives a whole stream over the wire.
class StreamThroughKernel : public NativeThroughKernel {};

TEST_F(StreamThroughKernel, OpenReadToTheEnd) {
  // The last piece is the zero-length chunk, which ends the body although the connection stays
  // open.
  ScriptedProvider provider("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
                            {chunk("data: a\n\n"), chunk("data: b\n\n"), "0\r\n\r\n"});
  NativeEnvironment env;
  std::string base = provider.base();
  Json steps = Json::array({
      req("ModelOpen", {{"id", "k1"}, {"binding", {{"provider", "lmstudio"}, {"baseUrl", base}}},
                        {"url", base + "/v1/chat/completions"}, {"body", "{\"stream\":true}"}}),
      {{"readUntilDone", "k1"}},
  });
  auto replies = ask(env, steps, "sequence");
  // The open, at least one piece and the end make three replies. The exact number isn't fixed,
  // because both chunks may arrive in one piece.
  ASSERT_GE(replies.size(), 3u);
  EXPECT_EQ(replies[0]["result"], Json({{"headers", {{"content-type", "text/event-stream"}}}, {"status", 200}}));
  std::string body;
  // Skips the reply to the open at the front and the closing reply at the back.
  for (std::size_t i = 1; i + 1 < replies.size(); ++i) {
    ASSERT_EQ(replies[i]["ok"], true) << replies[i];
    body += base64_decode(replies[i]["result"]["data"].get<std::string>()).value();
  }
  EXPECT_EQ(body, "data: a\n\ndata: b\n\n");
  EXPECT_EQ(replies.back()["result"], Json({{"done", true}}));
}

}  // namespace
}  // namespace velquin::agent_background
