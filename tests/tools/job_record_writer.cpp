// Writes one job's record in an endless loop, for the crash test that kills it mid-write.
// Usage: job_record_writer APP_DATA_DIR. Says "ready" once its first whole record is down.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent_jobs/agent_jobs.h"

using namespace velquin;
using namespace velquin::agent_jobs;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  fs::path folder = argv[1];
  fs::path target = folder / "jobs" / (job_file_stem("crash") + ".json");
  for (std::uint64_t i = 0;; ++i) {
    Json record{{"version", 1}, {"jobId", "crash"}, {"state", i % 2 ? "running" : "starting"}, {"n", i},
                {"pad", std::string(1000 + i % 50000, 'p')}, {"binding", {{"request", {{"path", folder.string()}}}}}};
    if (!write_job_record(target, record)) std::_Exit(3);
    if (i == 1) {
      std::puts("ready");
      std::fflush(stdout);
    }
  }
}
