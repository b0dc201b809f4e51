#include "lib/runtime_manager/runtime_fixture.h"

namespace velquin::runtime_manager {
namespace {

class Diagnose : public ReleaseServerFixture {
 protected:
  void SetUp() override {
    ReleaseServerFixture::SetUp();
    register_runtime_manager_commands(table_);
  }
  testing::Answer call(const std::string& name, Json args) {
    auto c = testing::make_call(name, std::move(args));
    EXPECT_TRUE(commands::invoke_dispatcher(shell_, table_, std::move(c.invocation)));
    return c.answer.get();
  }
  // `payload` goes through options() into the "payload" argument, while `extra` is merged beside
  // it. So modelsDir and localBuildDir belong in `payload`, and modelId, contextSize, performance
  // and cpuOnly in `extra`.
  testing::Answer diagnose(Json extra = Json::object(), Json payload = Json::object()) {
    Json args = {{"payload", options(payload)}};
    args.update(extra);
    return call("runtime_manager_diagnose", args);
  }
  // Counts the logged requests by path prefix, adding each comparison as 0 or 1. This tells
  // downloads of the tool apart from other requests, such as those for the manifest.
  std::size_t requests_to(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : releases_.requests()) n += r["path"].get<std::string>().starts_with(prefix);
    return n;
  }
  // Holds receipt.json and, beside it, the tool in a folder named by its own SHA-256.
  fs::path component() { return home_ / ".quorvanta" / "diagnostics-component"; }
  fs::path runs() { return shell::app_data_dir() / "runtime-diagnostics"; }

  commands::CommandTable table_;
};

TEST_F(Diagnose, TheToolIsInstalledOnceForItsRuntime) {
  install_runtime();
  auto first = diagnose();
  ASSERT_TRUE(first.ok) << first.value.dump();
  std::string id = first.value["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(first.value["report"]["schema_version"], 1);
  EXPECT_TRUE(fs::exists(runs() / id / "runtime-diagnostics.zip"));
  bool doctor_progress = false;
  for (const auto& [name, payload] : shell_.events()) doctor_progress |= payload["what"] == "doctor";
  EXPECT_TRUE(doctor_progress);
  Json receipt = Json::parse(read_file(component() / "receipt.json").value());
  std::string runtime_sha = file_sha256_hex(bin_dir() / "quorvanta-runtime").value();
  // The tool's digest is copied from the receipt itself, so this line checks that there are
  // exactly two fields and that the second is the digest of the installed runtime. The next line
  // checks the first field through the folder name.
  EXPECT_EQ(receipt, (Json{{"sha256", receipt["sha256"]}, {"targetRuntimeSha256", runtime_sha}}));
  EXPECT_TRUE(fs::exists(component() / receipt["sha256"].get<std::string>() / "quorvanta-doctor"));

  // The same runtime again: the receipt answers, nothing is asked of the release server.
  std::size_t asked = releases_.requests().size();
  auto second = diagnose();
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_EQ(releases_.requests().size(), asked);
  EXPECT_FALSE(fs::exists(runs() / id));  // the older report's folder went with it

  // Another runtime build: the manifest is read again, the tool in place is kept.
  install_runtime("worker v2");
  // The added text changes the file's digest, so it no longer matches targetRuntimeSha256 in the
  // receipt.
  ASSERT_TRUE(atomic_write_file(bin_dir() / "quorvanta-runtime",
                                read_file(bin_dir() / "quorvanta-runtime").value() + "\n// another build\n"));
  // Counted just before the run, so that only a new download of the tool would raise the number;
  // reading the manifest does not.
  std::size_t downloads = requests_to("/artifacts/doctor");
  auto third = diagnose();
  ASSERT_TRUE(third.ok) << third.value.dump();
  EXPECT_EQ(requests_to("/artifacts/doctor"), downloads);
  EXPECT_EQ(Json::parse(read_file(component() / "receipt.json").value())["targetRuntimeSha256"],
            file_sha256_hex(bin_dir() / "quorvanta-runtime").value());

  // A tool that fails its digest leaves the installed one and the receipt as they were.
  fs::remove(component() / "receipt.json");
  // With both the receipt and the tool gone, the next run has to download. The download then fails
  // its digest, and no receipt may be written, since it would vouch for a tool that is not there.
  fs::remove_all(component() / receipt["sha256"].get<std::string>());
  releases_.control({{"corrupt", {"doctor"}}});
  auto corrupt = diagnose();
  EXPECT_FALSE(corrupt.ok);
  EXPECT_TRUE(corrupt.value.get<std::string>().starts_with("Runtime checksum mismatch: ")) << corrupt.value.dump();
  EXPECT_FALSE(fs::exists(component() / "receipt.json"));
}

TEST_F(Diagnose, RefusalsOfTheDiagnoseCommand) {
  install_runtime();
  state_.busy = true;
  EXPECT_EQ(diagnose().value, "Дождитесь завершения установки или запуска runtime");
  state_.busy = false;

  diagnostics_.running = true;
  EXPECT_EQ(diagnose().value, "Проверка runtime уже идёт");
  // The id matches no report, but the answer is about the running check, so the flag is looked at
  // before the id.
  EXPECT_EQ(call("runtime_manager_save_diagnostics", {{"id", std::string(32, 'a')}}).value, "Проверка runtime уже идёт");
  diagnostics_.running = false;
  // Being refused for a running check must not leave busy set, or the runtime could not be started
  // afterwards.
  EXPECT_FALSE(state_.busy);

  releases_.control({{"doctor", false}});
  EXPECT_EQ(diagnose().value,
            "В этом релизе ещё нет диагностического компонента. Обновите runtime после выхода нового релиза.");
  releases_.control({{"doctor", true}, {"omitDigest", {"doctor"}}});
  EXPECT_EQ(diagnose().value, "В manifest отсутствует контрольная сумма диагностического компонента");

  // A tool that says nothing usable: the run leaves no folder behind.
  releases_.control({{"omitDigest", Json::array()}});
  // The digest is no longer left out, so the tool can be installed and the failure comes from its
  // report. The variables hold until the end of the test.
  testing::ScopedEnv garbage({{"FAKE_DOCTOR_MODE", "report"}, {"FAKE_DOCTOR_REPORT", "not json"}});
  EXPECT_EQ(diagnose().value, "Диагностический компонент не создал отчёт. Обновите runtime.");
  EXPECT_TRUE(!fs::exists(runs()) || fs::is_empty(runs()));
}

TEST_F(Diagnose, ALocalBuildBringsItsOwnTool) {
  install_runtime();
  fs::path build = home_ / "build";
  fs::create_directories(build);
  fs::copy_file(fs::path(VELQUIN_SOURCE_DIR) / "testing/fake-doctor/quorvanta-doctor", build / "quorvanta-doctor");
  // The spaces around the path must be trimmed for the tool to be found. A local tool needs no
  // release server and leaves no receipt, so it is not taken for the installed one later.
  auto local = diagnose(Json::object(), {{"localBuildDir", " " + build.string() + " "}});
  ASSERT_TRUE(local.ok) << local.value.dump();
  EXPECT_TRUE(releases_.requests().empty());
  EXPECT_FALSE(fs::exists(component() / "receipt.json"));
  // A tilde is taken as written here, so no tool is found there and the release's is used.
  auto tilde = diagnose(Json::object(), {{"localBuildDir", "~/build"}});
  ASSERT_TRUE(tilde.ok) << tilde.value.dump();
  EXPECT_FALSE(releases_.requests().empty());
}

TEST_F(Diagnose, ModelChecks) {
  install_runtime();
  fs::path models = home_ / "models";
  // A directory with a model's name, for the "dir" entry; creating it also creates the models
  // folder.
  fs::create_directories(models / "folder.gguf");
  ASSERT_TRUE(atomic_write_file(models / "a.gguf", "GGUF"));
  ASSERT_TRUE(atomic_write_file(models / "registry.json", R"({"models":[
    {"id":"a","status":"ready","filename":"a.gguf"},
    {"id":"vision","status":"ready","file_path":"/elsewhere/v.gguf","mmproj_filename":"proj.gguf"},
    {"id":"dup","status":"ready","filename":"a.gguf"},{"id":"dup","status":"ready","filename":"a.gguf"},
    {"id":"nofile","status":"ready"},
    {"id":"share","status":"ready","file_path":"//server/share/m.gguf"},
    {"id":"dir","status":"ready","filename":"folder.gguf"},
    {"id":"missing","status":"ready","filename":"gone.gguf"},
    {"id":"embed","status":"ready","filename":"a.gguf","capabilities":{"embeddings":true}}
  ]})"));
  struct Case {
    const char* id;
    std::string error;  // empty: accepted
  };
  // A model whose file is absent still passes this validation, as "missing" and "vision" show. An
  // id that occurs twice is refused with the same text as an unknown one, and so are an embeddings
  // model and an empty id.
  const Case cases[] = {
      {"a", ""},
      {"missing", ""},
      {"vision", ""},
      {"dup", "Модель недоступна. Обновите список моделей."},
      {"embed", "Модель недоступна. Обновите список моделей."},
      {"", "Модель недоступна. Обновите список моделей."},
      {"nofile", "У модели не указан локальный файл"},
      {"share", "Для проверки выберите модель на локальном диске"},
      {"dir", "Файл модели не является обычным файлом"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // On an unexpected acceptance the comparison below uses an empty string, so the case fails
    // without reading an error that does not exist.
    auto got = validate_diagnostic_model(models, c.id, false);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message;
    }
    else EXPECT_EQ(got ? "" : got.error().message, c.error);
  }
  auto vision = validate_diagnostic_model(models, "vision", true).value();
  // The projector has only a file name in the registry and is looked for beside the model:
  // /elsewhere/v.gguf gives /elsewhere/proj.gguf, not a path in the models folder.
  EXPECT_EQ(vision.mmproj_path, fs::path("/elsewhere/proj.gguf"));
  EXPECT_EQ(vision.gpu_layers, 0);

  Json payload = {{"modelsDir", models.string()}};
  // Both ends of the range are accepted: 1024 and 32768 pass, 1023 and 32769 do not. A 0 is
  // refused too and does not stand for a default.
  for (auto [size, ok] : {std::pair{1023, false}, std::pair{1024, true}, std::pair{32768, true}, std::pair{32769, false},
                          std::pair{0, false}}) {
    SCOPED_TRACE(size);
    auto a = diagnose({{"modelId", "a"}, {"performance", true}, {"contextSize", size}}, payload);
    EXPECT_EQ(a.ok, ok) << a.value.dump();
    if (!ok) {
      EXPECT_EQ(a.value, "Контекст проверки должен быть от 1024 до 32768 токенов");
    }
  }
  // A context of 5 is far below the minimum but passes, because the size is checked only when a
  // performance run is asked for.
  auto cpu = diagnose({{"modelId", "a"}, {"cpuOnly", true}, {"contextSize", 5}}, payload);
  ASSERT_TRUE(cpu.ok) << cpu.value.dump();
  // The tool's arguments are checked by position: the model path at 9 and the number of GPU layers
  // at 11, which cpuOnly makes "0". A change in their order or number has to be made here too.
  Json args = cpu.value["report"]["arguments"];
  EXPECT_EQ(args[9], (models / "a.gguf").string());
  EXPECT_EQ(args[11], "0");
  EXPECT_EQ(args.size(), 13u);  // no performance run without `performance`

  // A runtime that is still loading blocks a check with a model.
  start_outside_runtime({{"FAKE_RUNTIME_ENGINE_STATE", "loading"}});
  EXPECT_EQ(diagnose({{"modelId", "a"}}, payload).value, "Дождитесь завершения текущего ответа перед проверкой модели");
  EXPECT_TRUE(diagnose(Json::object(), payload).ok);  // a runtime check does not ask
}

TEST_F(Diagnose, TheLastReportIsSavedWhereTheUserChooses) {
  install_runtime();
  // The id has the right length but no check has run yet, so there is no report it could name.
  EXPECT_EQ(call("runtime_manager_save_diagnostics", {{"id", std::string(32, 'a')}}).value,
            "Отчёт устарел. Запустите проверку снова.");
  auto run = diagnose();
  ASSERT_TRUE(run.ok) << run.value.dump();
  // Plays the save dialog by returning the path the user would have picked.
  shell_.on_choose = [&](const platform::ChooserRequest&) { return std::optional<fs::path>(home_ / "saved.zip"); };
  auto saved = call("runtime_manager_save_diagnostics", {{"id", run.value["id"]}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(saved.value, (Json{{"saved", true}}));
  // These four bytes open a ZIP file's first entry, so what was saved is the archive itself.
  EXPECT_EQ(read_file(home_ / "saved.zip").value().substr(0, 4), "PK\x03\x04");
  // Without a callback the dialog counts as cancelled, which is an ordinary answer with saved
  // false and not an error.
  shell_.on_choose = nullptr;
  EXPECT_EQ(call("runtime_manager_save_diagnostics", {{"id", run.value["id"]}}).value, (Json{{"saved", false}}));
  EXPECT_FALSE(diagnostics_.running);
  EXPECT_TRUE(diagnose().ok);  // a cancelled dialog frees the flag at once
}

}  // namespace
}  // namespace velquin::runtime_manager
