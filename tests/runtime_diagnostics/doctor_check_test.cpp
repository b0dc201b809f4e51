#include <gtest/gtest.h>

#include <thread>

#include "runtime_diagnostics/runtime_diagnostics.h"
#include "support/support.h"

namespace velquin::runtime_diagnostics {
namespace {

TEST(DoctorCheck, CommandLine) {
  using Args = std::vector<std::string>;
  // The second member becomes --mmproj. The third, when set, brings --performance together with
  // the context and batch sizes, and the last goes to --gpu-layers unchanged, -1 included.
  DoctorModelCheck cpu{"/m/a.gguf", std::nullopt, std::nullopt, 0};
  DoctorModelCheck vision{"/m/b.gguf", fs::path("/m/proj.gguf"), 4096u, -1};
  struct Case {
    const char* name;
    std::optional<DoctorModelCheck> model;
    Args tail;  // after the four fixed options
  };
  const Case cases[] = {
      {"runtime only", std::nullopt, {}},
      {"cpu model", cpu, {"--model", "/m/a.gguf", "--gpu-layers", "0", "--model-sha256"}},
      {"vision performance",
       vision,
       {"--model", "/m/b.gguf", "--gpu-layers", "-1", "--model-sha256", "--mmproj", "/m/proj.gguf", "--performance",
        "--context-size", "4096", "--batch-size", "512"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The time allowed to the tool depends on the model: 180s with one, 10s without. The whole
    // list is compared, so the order of the options counts too.
    Args expected = {"--runtime", "/r", "--worker", "/w", "--timeout", c.model ? "180s" : "10s", "--output", "/o.zip"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(doctor_arguments("/r", "/w", "/o.zip", c.model), expected);
  }
}

TEST(DoctorCheck, ReportRules) {
  auto check = [](const char* name, const char* status) { return Json{{"name", name}, {"status", status}}; };
  struct Case {
    const char* name;
    Json report;
    int exit_code;
    std::string error;  // empty: accepted
  };
  // The rules apply in stages, each with its own message. First the report must be an object with
  // checks. Then the schema must be the integer 1 (1.0 and "1" are refused), the list must not be
  // empty, each check needs a name and a known status, and the exit code must be 0 or 1. Last, the
  // exit code must agree with the checks: 1 when one of them failed, 0 otherwise. A warning is not
  // a failure, so a warning with exit 1 is a mismatch.
  const Case cases[] = {
      {"passing", {{"schema_version", 1}, {"checks", {check("host_start", "pass")}}, {"extra", 1}}, 0, ""},
      {"failed and exit 1", {{"schema_version", 1}, {"checks", {check("a", "fail"), check("b", "warning")}}}, 1, ""},
      {"no checks", {{"schema_version", 1}}, 0, "Некорректный диагностический отчёт"},
      {"not an object", Json::array({1}), 0, "Некорректный диагностический отчёт"},
      {"schema 2", {{"schema_version", 2}, {"checks", {check("a", "pass")}}}, 0, "Несовместимая версия диагностического отчёта"},
      {"schema 1.0", {{"schema_version", 1.0}, {"checks", {check("a", "pass")}}}, 0, "Несовместимая версия диагностического отчёта"},
      {"schema text", {{"schema_version", "1"}, {"checks", {check("a", "pass")}}}, 0, "Несовместимая версия диагностического отчёта"},
      {"empty checks", {{"schema_version", 1}, {"checks", Json::array()}}, 0, "Несовместимая версия диагностического отчёта"},
      {"exit 2", {{"schema_version", 1}, {"checks", {check("a", "pass")}}}, 2, "Несовместимая версия диагностического отчёта"},
      {"capital status", {{"schema_version", 1}, {"checks", {check("a", "Pass")}}}, 0, "Несовместимая версия диагностического отчёта"},
      {"check without name", {{"schema_version", 1}, {"checks", {{{"status", "pass"}}}}}, 0, "Несовместимая версия диагностического отчёта"},
      {"fail with exit 0", {{"schema_version", 1}, {"checks", {check("a", "fail")}}}, 0, "Результат проверки не совпадает с отчётом"},
      {"warning with exit 1", {{"schema_version", 1}, {"checks", {check("a", "warning")}}}, 1, "Результат проверки не совпадает с отчётом"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = validate_doctor_report(c.report, c.exit_code);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message;
    }
    else EXPECT_EQ(st ? "" : st.error().message, c.error);
  }
  // A pass is looked for under each required name, so the failed model_load does not spoil the
  // passing one after it. What is still lacking is text_stream.
  Json model_checks = {check("model_load", "fail"), check("model_load", "pass"), check("text_generation", "pass")};
  EXPECT_FALSE(model_checks_passed(model_checks));
  model_checks.push_back(check("text_stream", "pass"));
  EXPECT_TRUE(model_checks_passed(model_checks));
}

TEST(DoctorCheck, CappedRead) {
  testing::TempDir dir;
  ASSERT_TRUE(atomic_write_file(dir / "f", std::string(10, 'x')));
  // The cap is inclusive: 10 bytes fit a cap of 10 and are refused whole at 9, not cut short.
  EXPECT_EQ(read_file_capped(dir / "f", 10).value(), std::string(10, 'x'));
  EXPECT_EQ(read_file_capped(dir / "f", 9).error().message, "Диагностический отчёт превышает допустимый размер");
  EXPECT_TRUE(read_file_capped(dir / "missing", 9).error().message.ends_with("(os error 2)"));
}

// The stand-in tool run for real, in a run folder of a temporary directory.
class DoctorRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short poll lets a run notice soon that the tool has ended.
    state_.settings.poll = milliseconds(20);
  }
  // A test that stops early may leave the tool running; this ends whatever child the state still
  // holds.
  void TearDown() override { shell::kill_held_child(state_.doctor); }

  Result<Json> run(std::vector<std::pair<std::string, std::optional<std::string>>> env,
                   std::optional<DoctorModelCheck> model = std::nullopt) {
    std::vector<std::pair<std::string, std::optional<std::string>>> all = {
        {"FAKE_DOCTOR_MODE", std::nullopt},     {"FAKE_DOCTOR_REPORT", std::nullopt},
        {"FAKE_DOCTOR_REPORT_HEX", std::nullopt}, {"FAKE_DOCTOR_EXIT", std::nullopt},
        {"FAKE_DOCTOR_PID_FILE", std::nullopt}, {"FAKE_DOCTOR_ARCHIVE_BYTES", std::nullopt}};
    // A name without a slot is dropped silently. A new variable therefore needs a slot above and
    // an entry in the list below.
    for (auto& kv : env)
      for (auto& slot : all)
        if (slot.first == kv.first) slot.second = kv.second;
    // Has to live until the run returns, since the tool is started with these variables in place.
    testing::ScopedEnv scoped({all[0], all[1], all[2], all[3], all[4], all[5]});
    return run_runtime_doctor_check(state_, tool(), runtime(), dir_ / "worker", run_dir(), model);
  }
  fs::path tool() const { return fs::path(VELQUIN_SOURCE_DIR) / "testing/fake-doctor/quorvanta-doctor"; }
  fs::path runtime() const { return fs::path(VELQUIN_SOURCE_DIR) / "testing/fake-runtime/quorvanta-runtime"; }
  fs::path run_dir() const { return dir_ / "run"; }

  // Shared by the runs of one test, so a limit set in the test body holds for its later runs as
  // well.
  DiagnosticsState state_;
  testing::TempDir dir_;
};

TEST_F(DoctorRun, PassingRunKeepsMarkerAndArchiveOnly) {
  auto report = run({});
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ((*report)["checks"][0]["name"], "host_start");
  EXPECT_EQ((*report)["checks"][0]["status"], "pass");
  // Index 5 is the value after --timeout, the third of the fixed pairs.
  EXPECT_EQ((*report)["arguments"][5], "10s");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(run_dir())) left.push_back(e.path().filename().string());
  // Directory iteration has no set order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".doctor-owned", "runtime-diagnostics.zip"}));
  // The slot for the child must be empty again once the run is over.
  EXPECT_FALSE(state_.doctor.lock()->has_value());
}

TEST_F(DoctorRun, ReportsTheToolCannotBeTrusted) {
  // A valid report with one passing check. Paired with exit code 3, it leaves the exit code as the
  // only reason to refuse.
  Json two_mib_ok = {{"schema_version", 1}, {"checks", {{{"name", "a"}, {"status", "pass"}}}}};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string error;
  };
  // Output that is empty or not text counts as no report at all, while "7" is readable JSON of the
  // wrong shape and gets another message. A good report is not enough either: the archive must
  // exist and stay within 2097152 bytes.
  const Case cases[] = {
      {"empty output", {{"FAKE_DOCTOR_MODE", "report"}, {"FAKE_DOCTOR_REPORT", ""}},
       "Диагностический компонент не создал отчёт. Обновите runtime."},
      {"not UTF-8", {{"FAKE_DOCTOR_MODE", "report"}, {"FAKE_DOCTOR_REPORT_HEX", "22ff22"}},
       "Диагностический компонент не создал отчёт. Обновите runtime."},
      {"a number", {{"FAKE_DOCTOR_MODE", "report"}, {"FAKE_DOCTOR_REPORT", "7"}}, "Некорректный диагностический отчёт"},
      {"fail with exit 0",
       {{"FAKE_DOCTOR_MODE", "report"},
        {"FAKE_DOCTOR_REPORT", R"({"schema_version":1,"checks":[{"name":"a","status":"fail"}]})"}},
       "Результат проверки не совпадает с отчётом"},
      {"exit 3", {{"FAKE_DOCTOR_MODE", "report"}, {"FAKE_DOCTOR_REPORT", two_mib_ok.dump()}, {"FAKE_DOCTOR_EXIT", "3"}},
       "Несовместимая версия диагностического отчёта"},
      {"no archive", {{"FAKE_DOCTOR_MODE", "no-archive"}}, "No such file or directory (os error 2)"},
      {"archive too large", {{"FAKE_DOCTOR_MODE", "big-archive"}, {"FAKE_DOCTOR_ARCHIVE_BYTES", "2097153"}},
       "Архив диагностики превышает допустимый размер"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Files left by the case before would make the next run fail for that reason instead of its
    // own.
    fs::remove_all(run_dir(), ec);
    auto report = run(c.env);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message, c.error);
  }
  fs::remove_all(run_dir());
  // One byte less than the refused archive: exactly 2 MiB is accepted.
  EXPECT_TRUE(run({{"FAKE_DOCTOR_MODE", "big-archive"}, {"FAKE_DOCTOR_ARCHIVE_BYTES", "2097152"}}));
}

TEST_F(DoctorRun, AModelCheckMustCheckTheModel) {
  ASSERT_TRUE(atomic_write_file(dir_ / "m.gguf", "GGUF"));
  DoctorModelCheck model{dir_ / "m.gguf", std::nullopt, std::nullopt, -1};
  auto report = run({}, model);
  ASSERT_TRUE(report) << report.error().message;
  fs::remove_all(run_dir());
  // Valid as a report, and acceptable for a check of the runtime alone, but text_stream is
  // missing, so with a model it proves too little.
  Json partial = {{"schema_version", 1},
                  {"checks", {{{"name", "model_load"}, {"status", "pass"}}, {{"name", "text_generation"}, {"status", "pass"}}}}};
  auto missing = run({{"FAKE_DOCTOR_MODE", "report"}, {"FAKE_DOCTOR_REPORT", partial.dump()}}, model);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Диагностический компонент не проверил модель. Обновите runtime.");
}

TEST_F(DoctorRun, AHangingToolIsEndedWithItsTree) {
  // Long enough for the stand-in to start and note its pids on a busy machine.
  state_.settings.runtime_check_limit = milliseconds(5000);
  fs::path pids = dir_ / "pids";
  auto report = run({{"FAKE_DOCTOR_MODE", "hang"}, {"FAKE_DOCTOR_PID_FILE", pids.string()}});
  ASSERT_FALSE(report);
  // The message names a fixed 90 seconds whatever limit is set, here 5.
  EXPECT_EQ(report.error().message, "Проверка runtime превысила 90 секунд. Повторите проверку.");
  int tool = 0, child = 0;
  ASSERT_EQ(std::sscanf(read_file(pids).value_or("").c_str(), "%d %d", &tool, &child), 2);
  EXPECT_FALSE(testing::process_alive(tool));
  EXPECT_FALSE(testing::process_alive(child));
  EXPECT_FALSE(state_.doctor.lock()->has_value());

  fs::remove_all(run_dir());
  // A check with a model has its own limit and its own message. The model file is not created
  // here, and the run still gets as far as the time limit.
  state_.settings.model_check_limit = milliseconds(5000);
  DoctorModelCheck model{dir_ / "m.gguf", std::nullopt, std::nullopt, 0};
  auto slow = run({{"FAKE_DOCTOR_MODE", "hang"}}, model);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "Проверка модели превысила 15 минут. Повторите проверку.");
}

TEST_F(DoctorRun, NothingOfAnEarlierRunIsOverwritten) {
  fs::create_directories(run_dir());
  // The run writes the tool's output under this name and must create the file itself, so one
  // already there stops it with error 17, before an archive is made.
  ASSERT_TRUE(atomic_write_file(run_dir() / "stdout.json", "earlier"));
  auto report = run({});
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message, "File exists (os error 17)");
  EXPECT_EQ(read_file(run_dir() / "stdout.json").value_or(""), "earlier");
  EXPECT_FALSE(fs::exists(run_dir() / "runtime-diagnostics.zip"));
}

// The archive is what a user sends on: the paths the tool was given name the home folder from "~",
// a folder that only begins like it keeps its name, and the archive stays one unzip reads.
TEST_F(DoctorRun, TheArchiveNamesHomePathsFromTheHomeFolder) {
  // The slash at the end of HOME must not keep paths below it from matching.
  testing::ScopedEnv home{{"HOME", dir_.path().string() + "/"}};
  // Begins with the same characters as the home folder but lies next to it: for a home of /tmp/x
  // this is /tmp/x-beside/m.gguf. Comparing bare prefixes would shorten it wrongly.
  const fs::path sibling = dir_.path().string() + "-beside/m.gguf";
  auto report = run({}, DoctorModelCheck{sibling, std::nullopt, std::nullopt, 0});
  ASSERT_TRUE(report) << report.error().message;
  auto unzip = [&](const std::string& args) {
    std::string cmd = fmt::format("unzip {} '{}' 2>&1", args, (run_dir() / "runtime-diagnostics.zip").string());
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    // pclose gives the exit status of unzip, so a damaged archive fails here with the command and
    // its output shown.
    EXPECT_EQ(p ? ::pclose(p) : -1, 0) << cmd << "\n" << out;
    return out;
  };
  unzip("-tq");
  // With -p, unzip prints the contents alone, and they must parse as one JSON document. If they do
  // not, the null value stops the test at the array check below.
  Json archived = parse_json(unzip("-p")).value_or(Json());
  const Json& args = archived["arguments"];
  ASSERT_TRUE(args.is_array()) << archived.dump();
  // Finds the value that follows an option, so the checks do not depend on positions. An option
  // without a value gives "(missing)".
  auto after = [&](std::string_view flag) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == flag) return args[i + 1].get<std::string>();
    return std::string("(missing)");
  };
  EXPECT_EQ(after("--worker"), "~/worker");
  EXPECT_EQ(after("--output"), "~/run/runtime-diagnostics.zip");
  // The runtime lies in the source tree, outside the home folder set here, so its path stays
  // whole.
  EXPECT_EQ(after("--runtime"), runtime().string());
  EXPECT_EQ(after("--model"), sibling.string());
  // what the caller gets back is the tool's own report
  EXPECT_EQ((*report)["arguments"][3], (dir_ / "worker").string());
}

}  // namespace
}  // namespace velquin::runtime_diagnostics
