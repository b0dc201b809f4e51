// Telemetry posts against the telemetry stand-in: the payload goes as it is, the reply comes back,
// failures have the texts the page shows, and events go only to https or this machine.
#include <gtest/gtest.h>

#include "diagnostics_report/diagnostics_report.h"
#include "support/node_stand_in.h"
#include "support/support.h"

namespace velquin::diagnostics_report {
namespace {

// Sends telemetry to a local HTTP server and checks both sides of the exchange: what the server
// recorded and what the caller got back. A test first tells the server how to answer through
// control, then calls send_telemetry with the server's address, and may read the recorded requests
// afterwards. The requests pile up over a test, so a test looks at the count or at the last entry.
// The address rule and the choice of endpoint are checked without reaching any outside host.
class Telemetry : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(endpoint_.running()); }
  std::string url() const { return endpoint_.base() + "/api/desktop/telemetry"; }
  testing::NodeStandIn endpoint_{"testing/fake-telemetry/server.mjs"};
};

TEST_F(Telemetry, PostsThePayloadUnchangedAndReturnsTheReply) {
  struct Case {
    int status;
    std::string body;
    Json expected;
  };
  // A reply may be JSON of any kind, a bare number included. An empty body and a body that is not
  // JSON both give null and still count as success, since the status decides.
  const Case cases[] = {
      {200, R"({"accepted":true,"n":2})", Json::parse(R"({"accepted":true,"n":2})")},
      {201, "42", Json(42)},
      {204, "", Json(nullptr)},
      {200, "plain text", Json(nullptr)},
  };
  const Json payload = Json::parse(R"({"install_id":"0f8fad5b-d9cb-469f-a165-70867728950e","context":{"os":"linux"},
    "events":[{"name":"app_open","at":"2026-01-01T00:00:00.000Z","props":{}}]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    endpoint_.control({{"status", c.status}, {"body", c.body}});
    auto got = send_telemetry(TelemetrySettings{}, url(), payload);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.expected);
  }
  Json requests = endpoint_.requests();
  // One request for each of the four cases: nothing was sent twice.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/api/desktop/telemetry");
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    EXPECT_FALSE(r["headers"].contains("authorization"));
    // Compared as parsed values, so spacing and key order do not matter.
    EXPECT_EQ(Json::parse(r["body"].get<std::string>()), payload);
  }
}

TEST_F(Telemetry, PayloadsOfAnyKindGoAsTheyAre) {
  // An array, a bare string and null are passed on without being wrapped in an object or refused.
  for (const Json& payload : {Json::array({1, "two"}), Json("text"), Json(nullptr)}) {
    ASSERT_TRUE(send_telemetry(TelemetrySettings{}, url(), payload));
    EXPECT_EQ(Json::parse(endpoint_.requests().back()["body"].get<std::string>()), payload);
  }
}

TEST_F(Telemetry, FailuresHaveTheTextsThePageShows) {
  endpoint_.control({{"status", 404}});
  auto missing = send_telemetry(TelemetrySettings{}, url(), Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "HTTP 404");

  // The reply carries its own error text, but the message is built from the status alone.
  endpoint_.control({{"status", 500}, {"body", R"({"error":"down"})"}});
  auto down = send_telemetry(TelemetrySettings{}, url(), Json::object());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message, "HTTP 500");

  endpoint_.control({{"silent", true}});
  // The short timeout keeps the test quick, as the server accepts the request and then never
  // answers.
  TelemetrySettings quick;
  quick.timeout = std::chrono::milliseconds(300);
  auto silent = send_telemetry(quick, url(), Json::object());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message, "timeout:Сервер не отвечает. Попробуйте ещё раз.");

  // A port with nothing listening stands for a server that is down. This failure has a different
  // text from the timeout above.
  testing::ReservedPort closed;
  auto refused = send_telemetry(TelemetrySettings{}, fmt::format("http://127.0.0.1:{}/t", closed.number()), Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "network:Нет соединения с сервером. Проверьте интернет.");
}

TEST_F(Telemetry, EventsGoOnlyOverTlsOrToThisMachine) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://telemetry.example/api/desktop/telemetry", true},
      {"http://127.0.0.1:9/t", true},
      {"http://localhost:9/t", true},
      {"http://[::1]:9/t", true},
      {"http://telemetry.example/api", false},
      {"http://127.example/api", false},
      {"http://10.0.0.5/api", false},
      {"ftp://127.0.0.1/t", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(telemetry_address_allowed(c.url), c.allowed);
    // Allowed addresses are judged but not contacted, so the test needs no network.
    if (c.allowed) continue;
    auto sent = send_telemetry(TelemetrySettings{}, c.url, Json::object());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "network:Сетевая ошибка. Попробуйте ещё раз.");
  }
}

TEST_F(Telemetry, TheEndpointComesFromTheOverrideOrTheCloudOrigin) {
  {
    // The override is used whole, query included. The second variable is unset so that a value
    // from the surrounding environment cannot interfere.
    testing::ScopedEnv env{{"VELQUIN_TELEMETRY_URL", url() + "?batch=1"}, {"VITE_VELQUIN_TELEMETRY_URL", std::nullopt}};
    EXPECT_EQ(telemetry_url(), url() + "?batch=1");
  }
  {
    // An override of blanks counts as none. The address then comes from the design files address:
    // scheme, host and port 8443 are kept and the path is replaced.
    testing::ScopedEnv env{{"VELQUIN_TELEMETRY_URL", "  "},
                           {"VITE_VELQUIN_TELEMETRY_URL", std::nullopt},
                           {"VELQUIN_DESIGN_FILES_URL", "https://cloud.example:8443/api/design/files"},
                           {"VITE_VELQUIN_DESIGN_FILES_URL", std::nullopt}};
    EXPECT_EQ(telemetry_url(), "https://cloud.example:8443/api/desktop/telemetry");
  }
}

}  // namespace
}  // namespace velquin::diagnostics_report
