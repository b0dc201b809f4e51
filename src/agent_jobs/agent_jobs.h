// Agent jobs: job permits, records and recovery.
#pragma once

#include "base/base.h"
#include "lib/commands/commands.h"
#include "one_time_permits/one_time_permits.h"
#include "platform/platform.h"

namespace velquin::agent_jobs {

inline constexpr std::size_t kMaxPendingJobPermits = 64;

struct AgentJobState {
  explicit AgentJobState(one_time_permits::Clock clock = one_time_permits::steady_clock())
      : permits(kMaxPendingJobPermits, std::move(clock)) {}

  // Each permit holds the job request it was issued for.
  one_time_permits::PermitStore<Json> permits;
  // How long an issued job permit can be redeemed.
  std::chrono::milliseconds permit_lifetime{90000};
};

// A checked job request.
struct ValidatedJobRequest {
  fs::path project;
  std::string command;
  std::uint64_t timeout_secs = 0;
  std::optional<std::string> ready_url;
  std::optional<std::uint16_t> ready_port;
};

// "job_invalid_request" or "job_invalid_address" for a request that is not acceptable.
Result<ValidatedJobRequest> validate_job_request(const Json& request);
// Issues "job-permit-" + 64 hex characters for a valid request; the caller is checked first.
Result<Json> project_authorize_job(AgentJobState& state, const platform::Caller& caller, const Json& request);
// Uses the permit up; it applies only unexpired and to an equal request.
Status redeem_job_permit(AgentJobState& state, std::string_view permit, const Json& request);

// Equal values of equal kinds; an integer never equals a fraction.
bool same_json(const Json& a, const Json& b);

void register_job_permit_commands(commands::CommandTable& table);

}  // namespace velquin::agent_jobs
