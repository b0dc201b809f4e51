// A run's diagnostics gathered from real logs: the model step log as the kernel bridge writes it,
// the relay log as the relay proxy writes it, and the report saved beside them.
#include <gtest/gtest.h>

#include <fstream>

#include "agent_kernel/agent_kernel.h"
#include "diagnostics_report/diagnostics_report.h"
#include "relay_proxy/relay_proxy.h"
#include "support/support.h"

namespace velquin::diagnostics_report {
namespace {

// Checks collect_run_logs against real files in a temporary folder. Step records go in through
// append_model_step_record, relay records through the relay log object, and raw text through
// append_raw where a test needs exact bytes; these writers and the collecting state are all
// pointed at one logs folder. The collected answer carries the step and relay lines as
// newline-joined text, which the fixture splits again so that tests can count, measure or parse
// single lines. A saved report comes from save_run_report under the same state, so the joined
// answer can be checked in one call.
const platform::Caller kMain{true, "main", true};

// Starts from one complete record and overwrites the run id and turn, so two records differ in
// nothing else and a test can tell them apart by turnIndex.
Json step_record(const std::string& run, std::uint64_t turn) {
  Json r = Json::parse(R"({"version":1,"turnIndex":0,"phase":"work","format":"compatible",
    "modelId":"api/gpt-4.1","promptTokens":1200,"advertisedTools":[],"startedAt":1700000000000,
    "durationMs":900,"channels":{"text":{"packets":0,"characters":0},"reasoning":{"packets":0,"characters":0},
    "tools":{"packets":0,"characters":0}},"finishReason":"stop","status":"answer"})");
  r["runId"] = run;
  r["turnIndex"] = turn;
  return r;
}

class RunLogs : public ::testing::Test {
 protected:
  // relay_ is built from logs_, and logs_ from dir_, so the members must stay declared in that
  // order. The lambdas hold their own copies of the path.
  RunLogs() : relay_(logs_) {
    state_.log_dir = [p = logs_]() -> Result<fs::path> { return p; };
    state_.relay_log = [p = logs_] { return p / "relay-proxy.log"; };
    steps_.folder = [p = logs_]() -> Result<fs::path> { return p; };
  }
  // A failed ASSERT here leaves just this helper; the calling test is marked failed but runs on.
  void step(const std::string& run, std::uint64_t turn) {
    ASSERT_TRUE(agent_kernel::append_model_step_record(steps_, kMain, step_record(run, turn)));
  }
  void relay(const Json& record) { relay_.append_relay_log(record); }
  void append_raw(const std::string& file, const std::string& text) {
    // An ofstream does not create folders, so the folder must be there first. Append mode lets
    // repeated calls build up one file, and no newline is added: the caller supplies its own.
    fs::create_directories(logs_);
    std::ofstream(logs_ / file, std::ios::app) << text;
  }
  // On a failure the error text is recorded and a null Json comes back, so the test goes on to its
  // own comparisons.
  Json collect(std::string_view run, std::optional<std::uint64_t> since = {}, std::optional<std::uint64_t> until = {}) {
    auto got = collect_run_logs(state_, kMain, run, since, until);
    EXPECT_TRUE(got) << got.error().message;
    return got.value_or(Json());
  }
  // Empty text gives no lines, not one empty line. A newline at the very end would give an extra
  // empty entry: "a\n" splits into "a" and "". The size checks therefore also notice a stray final
  // newline.
  static std::vector<std::string> lines(const Json& joined) {
    std::vector<std::string> out;
    std::string text = joined.get<std::string>();
    for (std::size_t pos = 0; !text.empty() && pos <= text.size();) {
      auto end = text.find('\n', pos);
      out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return out;
  }

  testing::TempDir dir_;
  fs::path logs_ = dir_.path() / "logs";
  RunReportsState state_;
  agent_kernel::ModelStepLog steps_;
  relay_proxy::RelayUsageLog relay_;
};

TEST_F(RunLogs, NothingRecordedGivesTheEmptyAnswer) {
  EXPECT_EQ(collect("run1"), Json::parse(R"({"steps":"","relay":"","relayCorrelation":"unavailable","storedReport":null})"));
}

TEST_F(RunLogs, JoinsTheRunsStepsRelayLinesAndReport) {
  step("run1", 1);
  // A record of another run sits between the two wanted ones, so taking the whole file, or one
  // unbroken stretch of it, would fail the count below.
  step("other", 1);
  step("run1", 2);
  relay({{"time_ms", 1000}, {"run_id", "run1"}, {"event", "started"}});
  relay({{"time_ms", 1000}, {"run_id", "other"}, {"event", "started"}});
  relay({{"time_ms", 2000}, {"run_id", "run1"}, {"event", "finished"}});
  ASSERT_TRUE(save_run_report(state_, kMain, "run1", "Не ответил", "Модель молчала"));

  Json got = collect("run1");
  auto steps = lines(got["steps"]);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(Json::parse(steps[0])["turnIndex"], 1);
  EXPECT_EQ(Json::parse(steps[1])["turnIndex"], 2);
  EXPECT_EQ(lines(got["relay"]).size(), 2u);
  EXPECT_EQ(got["relayCorrelation"], "run_id");
  // The stored report comes back as the one text it was saved as: subject, empty line, body.
  EXPECT_EQ(got["storedReport"], Json({{"text", "Не ответил\n\nМодель молчала"}}));
}

TEST_F(RunLogs, RelayLinesOfTheRunWithinTheWindow) {
  struct Line {
    std::string text;
    bool kept;  // for the window [100, 200]
  };
  const Line cases[] = {
      {R"({"time_ms":100,"run_id":"run1","n":1})", true},
      {R"({"time_ms":200,"run_id":"run1","n":2})", true},
      {R"({"time_ms":99,"run_id":"run1","n":3})", false},
      {R"({"time_ms":201,"run_id":"run1","n":4})", false},
      {R"({"time_ms":1.5e2,"run_id":"run1","n":5})", false},
      {R"({"time_ms":-1,"run_id":"run1","n":6})", false},
      {R"({"time_ms":"150","run_id":"run1","n":7})", false},
      {R"({"run_id":"run1","n":8})", false},
      {R"({"time_ms":150,"runId":"other","run_id":"run1","n":9})", false},
      {R"({"time_ms":150,"runId":"run1","n":10})", true},
      {R"({"time_ms":150,"run_id":"run1","n":11} trailing)", false},
      {R"({"time_ms":150,"run_id":"run1","n":12})" "\r", true},
  };
  std::string text;
  for (const auto& c : cases) text += c.text + "\n";
  append_raw("relay-proxy.log", text);

  auto kept = lines(collect("run1", 100, 200)["relay"]);
  std::vector<int> numbers;
  for (const auto& l : kept) numbers.push_back(Json::parse(l)["n"].get<int>());
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 10, 12}));
  for (const auto& l : kept) EXPECT_FALSE(l.ends_with('\r'));

  // A window whose start lies after its end matches nothing. That is an empty answer, not an
  // error, and the correlation falls back to the value given when no relay line was found.
  Json inverted = collect("run1", 300, 100);
  EXPECT_EQ(inverted["relay"], "");
  EXPECT_EQ(inverted["relayCorrelation"], "unavailable");
}

TEST_F(RunLogs, StepScanLimits) {
  struct Case {
    const char* name;
    std::function<void()> write;
    std::vector<std::size_t> kept_sizes;  // the byte lengths of the lines returned
  };
  // Pads a valid record to an exact byte length. For size 100 the head takes 29 bytes and the
  // closing quote and brace 2, which leaves 69 letters. A size below head plus 2 would wrap the
  // unsigned subtraction.
  auto line_of = [](std::size_t size, int n) {
    std::string head = fmt::format(R"({{"runId":"run1","n":{},"pad":")", n);
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  const Case cases[] = {
      {"16384 bytes is used, 16385 skipped, the scan goes on",
       [&] { append_raw("agent-model-steps.log", line_of(16385, 1) + "\n" + line_of(16384, 2) + "\n" + line_of(100, 3) + "\n"); },
       {16384, 100}},
      {"the budget stops the scan at the first line that passes it",
       [&] {
         // Two lines make 32000 bytes and the third would make 48000, which is over the budget.
         // The last line has just 50 bytes and might still fit, but the scan has ended by then, so
         // it must not appear.
         append_raw("agent-model-steps.log",
                    line_of(16000, 1) + "\n" + line_of(16000, 2) + "\n" + line_of(16000, 3) + "\n" + line_of(50, 4) + "\n");
       },
       {16000, 16000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // append_raw adds to what is there, so each case needs the folder emptied first.
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    c.write();
    std::vector<std::size_t> sizes;
    for (const auto& l : lines(collect("run1")["steps"])) sizes.push_back(l.size());
    EXPECT_EQ(sizes, c.kept_sizes);
  }

  fs::remove_all(logs_);
  // Turns 0 to 30 make 31 records, one more than is returned.
  for (std::uint64_t turn = 0; turn < 31; ++turn) step("run1", turn);
  auto kept = lines(collect("run1")["steps"]);
  ASSERT_EQ(kept.size(), 30u);
  EXPECT_EQ(Json::parse(kept.back())["turnIndex"], 29);  // the first 30 in file order
}

TEST_F(RunLogs, OnlyTheLastFourMebibytesOfALogAreRead) {
  fs::create_directories(logs_);
  std::string old_line = R"({"runId":"run1","n":"old"})";
  // The filler alone is four mebibytes, so the last four mebibytes of the file begin inside it and
  // the old line lies wholly before them. The cut piece of filler is no record and is passed over.
  std::string filler(4 * 1024 * 1024, 'f');
  append_raw("agent-model-steps.log", old_line + "\n" + filler + "\n" + R"({"runId":"run1","n":"new"})" + "\n");
  auto kept = lines(collect("run1")["steps"]);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(Json::parse(kept[0])["n"], "new");
}

TEST_F(RunLogs, ErrorsBeforeAnythingIsRead) {
  // A dot is not allowed in a run id. The id is refused even though nothing has been logged, where
  // a valid id would get the empty answer.
  auto dotted = collect_run_logs(state_, kMain, "run.1", {}, {});
  ASSERT_FALSE(dotted);
  EXPECT_EQ(dotted.error().message, "Invalid run id");

  fs::create_directories(logs_ / "reports");
  // These two bytes are not valid UTF-8. The unreadable report fails the whole call, although the
  // step log beside it holds a good record for the run.
  append_raw("reports/run-run1.txt", "\xff\xfe");
  step("run1", 1);
  auto bad = collect_run_logs(state_, kMain, "run1", {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid saved report");

  // The bad report is still in place, so getting the caller's error here shows that the caller is
  // checked before the report is read.
  auto other = collect_run_logs(state_, platform::Caller{true, "design-editor", true}, "run1", {}, {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "Kernel is available only to the main local webview");
}

}  // namespace
}  // namespace velquin::diagnostics_report
