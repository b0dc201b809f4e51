/*
 * Checks which job requests are valid and how a permit for one is issued, redeemed and refused.
 * Validation is tried alone first; the other tests pass a permit from project_authorize_job to
 * redeem_job_permit through one AgentJobState whose clock is moved by hand. The order of calls
 * matters, since a permit is gone after its first redeem, even one refused for a changed request.
 * Waiting permits also take up places until they are redeemed or expire.
 */
#include <gtest/gtest.h>

#include "agent_jobs/agent_jobs.h"
#include "support/support.h"

namespace velquin::agent_jobs {
namespace {

// The caller that may ask for permits. Another label, as in "other" below, is refused.
const platform::Caller kMain{true, "main", true};

class JobPermits : public ::testing::Test {
 protected:
  // Starts from a valid request and lays the changes over it. A null removes the key, except for
  // readyUrl, where null is itself a value a request may carry.
  Json request(Json changes = Json::object()) const {
    Json r{{"path", fs::canonical(dir_.path()).string()}, {"command", "npm test"}, {"timeoutSecs", 120}};
    for (const auto& [k, v] : changes.items()) {
      if (v.is_null() && k != "readyUrl") r.erase(k);
      else r[k] = v;
    }
    return r;
  }
  testing::TempDir dir_;
  testing::ManualClock clock_;
  AgentJobState state_{clock_.clock()};
};

TEST_F(JobPermits, ValidatesTheRequest) {
  struct Case {
    Json changes;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {Json::object(), ""},
      {{{"env", "x"}}, "job_invalid_request"},
      {{{"path", "rel"}}, "job_invalid_request"},
      {{{"command", " \t "}}, "job_invalid_request"},
      {{{"command", std::string(131073, 'a')}}, "job_invalid_request"},
      {{{"command", std::string(131072, 'a')}}, ""},
      {{{"timeoutSecs", 4}}, "job_invalid_request"},
      {{{"timeoutSecs", 28801}}, "job_invalid_request"},
      {{{"timeoutSecs", 28800}}, ""},
      {{{"timeoutSecs", 120.0}}, "job_invalid_request"},
      {{{"mode", "service"}}, "job_invalid_request"},
      {{{"mode", 7}}, ""},
      {{{"readyUrl", "http://127.0.0.1:3000/"}}, "job_invalid_request"},
      {{{"mode", "server"}}, "job_invalid_address"},
      {{{"mode", "server"}, {"readyUrl", "http://127.0.0.1:3000/health"}}, ""},
      {{{"mode", "server"}, {"readyUrl", "https://127.0.0.1:3000/health"}}, "job_invalid_address"},
      {{{"mode", "server"}, {"readyUrl", "http://localhost:3000/"}}, "job_invalid_address"},
      {{{"mode", "server"}, {"readyUrl", "http://127.0.0.1:1023/"}}, "job_invalid_address"},
      {{{"mode", "server"}, {"readyUrl", "http://127.0.0.1/"}}, "job_invalid_address"},
      {{{"mode", "server"}, {"readyUrl", "http://127.0.0.1:3000/?a=1"}}, "job_invalid_address"},
  };
  for (const auto& c : cases) {
    auto got = validate_job_request(request(c.changes));
    if (c.error.empty())
      EXPECT_TRUE(got) << c.changes.dump() << " " << (got ? "" : got.error().message);
    else
      EXPECT_EQ(got ? "valid" : got.error().message, c.error) << c.changes.dump();
  }
  EXPECT_EQ(validate_job_request(request({{"mode", "server"}, {"readyUrl", "http://127.0.0.1:3000/health"}}))->ready_port, 3000);
}

TEST_F(JobPermits, OneRedeemPerPermitForTheSameRequest) {
  std::string a = project_authorize_job(state_, kMain, request()).value();
  std::string b = project_authorize_job(state_, kMain, request()).value();
  EXPECT_NE(a, b);
  // The prefix has 11 characters, which leaves 64 for the part that tells permits apart.
  EXPECT_EQ(a.size(), 75u);
  EXPECT_TRUE(a.starts_with("job-permit-"));
  EXPECT_TRUE(redeem_job_permit(state_, a, request()));
  EXPECT_EQ(redeem_job_permit(state_, a, request()).error().message, "job_permission_required");
  // One second more makes it another request. The refusal still uses the permit up, so the right
  // request on the next line comes too late.
  EXPECT_EQ(redeem_job_permit(state_, b, request({{"timeoutSecs", 121}})).error().message, "job_permission_changed");
  EXPECT_EQ(redeem_job_permit(state_, b, request()).error().message, "job_permission_required");
  std::string c = project_authorize_job(state_, kMain, request()).value();
  // JSON comparison in this library holds 120 and 120.0 equal, so the redeem must be stricter than
  // that to refuse this.
  EXPECT_EQ(redeem_job_permit(state_, c, request({{"timeoutSecs", 120.0}})).error().message, "job_permission_changed");
  EXPECT_EQ(project_authorize_job(state_, {true, "other", true}, request()).error().message,
            "Kernel is available only to the main local webview");
  EXPECT_EQ(project_authorize_job(state_, kMain, request({{"timeoutSecs", 3}})).error().message, "job_invalid_request");
}

TEST_F(JobPermits, LimitAndExpiry) {
  std::string first = project_authorize_job(state_, kMain, request()).value();
  std::string second = project_authorize_job(state_, kMain, request()).value();
  clock_.advance(std::chrono::seconds(30));
  // Two permits at 0 s and 62 at 30 s make 64, and the next one is over the limit.
  for (int i = 2; i < 64; ++i) ASSERT_TRUE(project_authorize_job(state_, kMain, request()));
  EXPECT_EQ(project_authorize_job(state_, kMain, request()).error().message, "job_permission_limit");
  // The clock now stands at 89.999 s, when the early permits still hold. One millisecond later, at
  // 90 s exactly, they have expired.
  clock_.advance(std::chrono::milliseconds(59999));
  EXPECT_TRUE(redeem_job_permit(state_, second, request()));
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(redeem_job_permit(state_, first, request()).error().message, "job_permission_changed");
  // The two early places are free again; the later 62 still wait.
  EXPECT_TRUE(project_authorize_job(state_, kMain, request()));
  EXPECT_TRUE(project_authorize_job(state_, kMain, request()));
  EXPECT_EQ(project_authorize_job(state_, kMain, request()).error().message, "job_permission_limit");
  // With the lock poisoned both calls refuse before looking at the request or the permit.
  state_.permits.poison();
  EXPECT_EQ(project_authorize_job(state_, kMain, request()).error().message, "job_permission_unavailable");
  EXPECT_EQ(redeem_job_permit(state_, first, request()).error().message, "job_permission_unavailable");
}

}  // namespace
}  // namespace velquin::agent_jobs
