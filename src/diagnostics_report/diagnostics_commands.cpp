/*
 * Connects the front end's diagnostics commands to the functions that do the work, reading
 * arguments from the call and passing errors back through Result.
 */
#include "diagnostics_report/diagnostics_report.h"

namespace velquin::diagnostics_report {

void register_diagnostics_commands(commands::CommandTable& table) {
  table.on("diagnostics_save_report", [](commands::Call& c) -> Result<Json> {
    auto& state = c.state<RunReportsState>();
    // The caller is passed along with the run id, so save_run_report can take it into account. The
    // saved path is wrapped as JSON.
    return Json(VQ_TRY(save_run_report(state, c.caller(), c.text("runId"), c.text("subject"), c.text("body"))));
  });
  table.on("diagnostics_report_logs", [](commands::Call& c) -> Result<Json> {
    auto& state = c.state<RunReportsState>();
    return collect_run_logs(state, c.caller(), c.text("runId"), c.opt_u64("sinceMs"), c.opt_u64("untilMs"));
  });
  table.on("telemetry_send", [](commands::Call& c) -> Result<Json> {
    // Default settings mean a 15-second limit and no extra root certificate.
    return send_telemetry(TelemetrySettings{}, telemetry_url(), c.json("payload"));
  });
}

}  // namespace velquin::diagnostics_report
