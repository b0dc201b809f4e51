// Agent jobs: job permits, records and recovery.
#pragma once

#include <map>

#include "base/base.h"

namespace velquin::agent_jobs {

struct JobPermit {
  Json request;
  std::int64_t expires_ms = 0;
};

struct AgentJobState {
  Guarded<std::map<std::string, JobPermit>> permits;
};

}  // namespace velquin::agent_jobs
