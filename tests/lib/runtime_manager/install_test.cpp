/*
 * Runs the install, update and start commands against a local release server and looks at what is
 * left on disk, in the shared state and in the events sent to the shell. An install reads the
 * manifest, stages the artifacts as .download files, checks their digests, stops the old runtime,
 * swaps the files in and starts the new one. The tests break this chain at different points and
 * check that earlier steps leave the working install alone. Settings given to releases_.control()
 * stay in force for the rest of a test, so later parts reset what earlier ones changed. The last
 * three tests cover the switch from a Vulkan build to a CPU build after a failed start.
 */
#include <sys/stat.h>

#include "lib/runtime_manager/runtime_fixture.h"

namespace velquin::runtime_manager {
namespace {

// The managed runtime folder and the release stand-in as the built-in manifest sources.
class RuntimeReleases : public ReleaseServerFixture {
 protected:
  Result<Json> install(Json extra = Json::object()) { return install_update_command(shell_, state_, options(extra)); }
  // Fetched anew on each call, so the digests belong to the release being served at that moment.
  Json manifest() {
    HttpRequest req;
    req.url = releases_.base() + "/release-manifests/stable.json";
    return Json::parse(HttpClient().send(req)->body);
  }
  // Returns the digest of the first artifact whose address ends with the given text. With no match
  // it returns an empty string, which no file digest equals, so the comparison in the test fails
  // visibly.
  std::string artifact_sha(const std::string& url_tail) {
    Json m = manifest();
    for (const auto& a : m["artifacts"])
      if (a["url"].get<std::string>().ends_with(url_tail)) return a["sha256"];
    return "";
  }
  // A missing record reads as JSON null, so a comparison with one of its fields fails instead of
  // throwing.
  Json record() { return Json::parse(read_file(bin_dir() / "runtime-version.json").value_or("null")); }
  // The shell keeps the events of the whole test, so a second install adds to the same list;
  // events of other kinds are filtered out by name.
  std::vector<Json> progress(std::string_view what) {
    std::vector<Json> out;
    for (const auto& [name, payload] : shell_.events())
      if (name == "runtime-install-progress" && payload["what"] == what) out.push_back(payload);
    return out;
  }
  // Each comparison gives true or false, which is added as 1 or 0.
  std::size_t artifact_requests() {
    std::size_t n = 0;
    for (const auto& r : releases_.requests()) n += r["path"].get<std::string>().starts_with("/artifacts/");
    return n;
  }
};

TEST_F(RuntimeReleases, InstallsAndUpdatesARelease) {
  auto first = install({{"compute", "cpu"}, {"startAfterInstall", false}});
  ASSERT_TRUE(first) << first.error().message;
  // The whole object is compared, so an additional key would fail as well as a wrong value.
  EXPECT_EQ((*first)["release"], (Json{{"binaryPath", (bin_dir() / "quorvanta-runtime").string()},
                                       {"runtimeVersion", "1.2.0"},
                                       {"updateAvailable", false}}));
  EXPECT_EQ((*first)["status"]["state"], "stopped");
  EXPECT_EQ(file_sha256_hex(bin_dir() / "quorvanta-runtime").value(), artifact_sha("runtime-cpu"));
  EXPECT_EQ(file_sha256_hex(bin_dir() / "quorvanta-worker").value(), artifact_sha("worker-cpu"));
  struct stat st {};
  ASSERT_EQ(::stat(bin_dir().c_str(), &st), 0);
  // The folder must be open to its owner alone, and the downloaded runtime must have been made
  // executable.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((bin_dir() / "quorvanta-runtime").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  std::string text = read_file(bin_dir() / "runtime-version.json").value();
  // Pins the exact text form: keys in alphabetical order, an indent of two spaces and no line
  // break at the end.
  EXPECT_TRUE(text.starts_with("{\n  \"autoFallback\": null,\n  \"channel\": \"stable\",\n")) << text;
  EXPECT_TRUE(text.ends_with("\"version\": \"1.2.0\"\n}")) << text;
  Json rec = record();
  EXPECT_EQ(rec["source"], "release");
  EXPECT_EQ(rec["variant"], "cpu");
  EXPECT_EQ(rec["sha256"], artifact_sha("runtime-cpu"));
  EXPECT_GT(rec["installedAtUnixSeconds"].get<std::int64_t>(), 0);
  // A finished install leaves no staged file behind, so a .download file found later points to an
  // attempt that did not complete.
  for (const char* staged : {"quorvanta-runtime.download", "quorvanta-worker.download", "runtime-version.download"})
    EXPECT_FALSE(fs::exists(bin_dir() / staged)) << staged;

  // Progress: the runtime then the worker, each ending with all its bytes announced and received.
  for (const char* what : {"runtime", "worker"}) {
    SCOPED_TRACE(what);
    auto events = progress(what);
    // At least two events are needed for the first and the last to be different ones.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["stage"], "download");
    EXPECT_EQ(events.back()["received"], events.back()["total"]);
    EXPECT_EQ(events.back()["received"], fs::file_size(bin_dir() / (std::string("quorvanta-") + what)));
  }

  // An update keeps the previous files as backups and starts the new runtime.
  releases_.control({{"version", "1.3.0"}});
  // startAfterInstall is left out this time, and the runtime is expected to run: starting is the
  // default.
  auto second = install({{"compute", "cpu"}});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)["release"]["runtimeVersion"], "1.3.0");
  EXPECT_EQ((*second)["status"]["state"], "running") << (*second)["status"].dump();
  EXPECT_EQ(record()["version"], "1.3.0");
  EXPECT_EQ(Json::parse(read_file(bin_dir() / "runtime-version.prev").value())["version"], "1.2.0");
  // The served runtime is a text that carries its release number, which shows that the backup
  // holds the old program and not a copy of the new one.
  EXPECT_NE(read_file(bin_dir() / "quorvanta-runtime.prev").value().find("// release: 1.2.0"), std::string::npos);
  // Success clears the operation record and releases the busy flag; otherwise the next install
  // would be refused.
  EXPECT_EQ(*state_.operation.lock(), std::nullopt);
  EXPECT_FALSE(state_.busy);

  auto check = fetch_runtime_manifest(state_.settings, options({{"compute", "cpu"}}));
  ASSERT_TRUE(check);
  EXPECT_EQ((*check)["updateAvailable"], false);
  EXPECT_EQ((*check)["installedVersion"], "1.3.0");
}

TEST_F(RuntimeReleases, AFailedDigestLeavesTheRunningRuntimeAlone) {
  ASSERT_TRUE(install({{"compute", "cpu"}}));
  // The process id is the proof: if it is unchanged after the failed update, the old runtime was
  // neither stopped nor restarted.
  int pid = probe_runtime_api(base_, milliseconds(1500)).value()["pid"];
  // Only the worker is damaged. The runtime is fetched first and passes, so its staged file stays,
  // while the worker's file is deleted after the mismatch.
  releases_.control({{"version", "1.3.0"}, {"corrupt", {"worker-cpu"}}});
  auto failed = install({{"compute", "cpu"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Runtime checksum mismatch: ")) << failed.error().message;
  // The message ends with a SHA-256 digest: 256 bits at 4 bits per hex digit make 64 characters.
  EXPECT_EQ(failed.error().message.size(), std::string("Runtime checksum mismatch: ").size() + 64);
  EXPECT_EQ(probe_runtime_api(base_, milliseconds(1500)).value()["pid"], pid);
  EXPECT_TRUE(fs::exists(bin_dir() / "quorvanta-runtime.download"));
  EXPECT_FALSE(fs::exists(bin_dir() / "quorvanta-worker.download"));
  EXPECT_EQ(record()["version"], "1.2.0");
  EXPECT_EQ(last_error(), failed.error().message);
  // Unlike success, a failure leaves its record in place, so that status polls can show the error.
  EXPECT_EQ(*state_.operation.lock(), (Json{{"state", "error"}, {"error", failed.error().message}}));
  EXPECT_FALSE(state_.busy);

  // A release that names no digest is never fetched.
  releases_.control({{"corrupt", Json::array()}, {"omitDigest", {"runtime-cpu"}}});
  // Counted beforehand because the two installs above have already fetched artifacts; an equal
  // count afterwards means the refusal came from the manifest alone.
  std::size_t before = artifact_requests();
  auto unverified = install({{"compute", "cpu"}});
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().message, "В manifest нет контрольной суммы runtime. Обновление не установлено.");
  EXPECT_EQ(artifact_requests(), before);
}

TEST_F(RuntimeReleases, RefusalsBeforeAnythingIsTouched) {
  // Set by hand to act as an install already under way. The refused call must not write an
  // operation record, since that record would belong to the other install.
  state_.busy = true;
  auto busy = install();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "Установка runtime уже идёт");
  EXPECT_EQ(*state_.operation.lock(), std::nullopt);
  state_.busy = false;

  releases_.control({{"manifestStatus", 503}});
  auto unreachable = install();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message, "Runtime manifest HTTP 503 Service Unavailable");
  EXPECT_EQ((*state_.operation.lock())->at("state"), "error");
  // The flag must be released on the error path too, or one unreachable server would block later
  // installs.
  EXPECT_FALSE(state_.busy);

  // A runtime on another machine is never stopped: everything is staged, nothing replaced.
  releases_.control({{"manifestStatus", 200}});
  // The address comes from a range reserved for documentation, so no real runtime answers there.
  auto remote = install({{"compute", "cpu"}, {"baseUrl", "http://192.0.2.1:8100"}});
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message, "Runtime не остановился. Обновление не установлено.");
  // The version record is staged as well, which shows that the download phase was complete before
  // the refusal.
  EXPECT_TRUE(fs::exists(bin_dir() / "runtime-version.download"));
  EXPECT_FALSE(fs::exists(bin_dir() / "quorvanta-runtime"));

  // A worker in place and a release without one: the pair would break.
  releases_.control({{"worker", false}});
  // Only the presence of the file matters here, so any content will do; no runtime has been
  // installed by this point.
  ASSERT_TRUE(atomic_write_file(bin_dir() / "quorvanta-worker", "old worker"));
  auto unpaired = install({{"compute", "cpu"}});
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(unpaired.error().message,
            "Релиз 1.2.0 не содержит quorvanta-worker, а установленный runtime работает с ним в паре. Обновление не "
            "установлено.");
}

// Calls the download step directly, without an install around it, to fix what it accepts and what
// it leaves at the destination.
TEST_F(RuntimeReleases, DownloadEdges) {
  std::string url = releases_.base() + "/artifacts/runtime-cpu";
  std::string sha = artifact_sha("runtime-cpu");
  fs::path dest = home_ / "artifact.download";
  struct Case {
    const char* name;
    Json control;
    std::optional<std::string> expected;
    std::string error;  // empty: succeeds
    bool dest_left;
  };
  std::string upper = sha;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Digests match without regard to case, but they are not trimmed: a trailing line break is a
  // mismatch, and the message names the digest of the received bytes. A missing or empty digest
  // passes here, so the refusal of such releases has to happen in the install command. A mismatch
  // deletes the file, while a stall keeps the part received.
  const Case cases[] = {
      {"upper-case digest", Json::object(), upper, "", true},
      {"no digest", Json::object(), std::nullopt, "", true},
      {"empty digest", Json::object(), std::string(), "", true},
      {"digest with a line break", Json::object(), sha + "\n", "Runtime checksum mismatch: " + sha, false},
      {"not found", {{"status", {{"runtime-cpu", 404}}}}, sha,
       "HTTP status 404 Not Found for url (" + url + ")", false},
      {"stalls", {{"stallAfter", {{"runtime-cpu", 1000}}}}, sha, "загрузка runtime остановилась: нет данных минуту", true},
  };
  // Shortens the wait to one second. The message is a fixed text and still speaks of a minute.
  state_.settings.download_stall = milliseconds(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes what the previous case left, so that dest_left describes this case alone. The error
    // code takes the outcome when there is nothing to delete.
    fs::remove(dest, ec);
    // Clears the faults of the previous case before setting those of this one, because the server
    // keeps them.
    releases_.control({{"status", Json::object()}, {"stallAfter", Json::object()}});
    releases_.control(c.control);
    auto st = download_runtime_artifact(shell_, state_.settings, url, dest, c.expected, "runtime");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message;
    }
    else EXPECT_EQ(st ? "" : st.error().message, c.error);
    EXPECT_EQ(fs::exists(dest), c.dest_left);
  }
  // Relies on the stalling case being the last in the table.
  EXPECT_EQ(fs::file_size(dest), 1000u);  // the stalled download's bytes stay

  // Without a length the total is null; a slow transfer sends at most one event per interval.
  releases_.control({{"stallAfter", Json::object()}, {"chunked", true}, {"slow", {{"runtime-cpu", 20}}}});
  // Remembers where the events of the earlier cases end, so that only those of this transfer are
  // examined.
  std::size_t before = shell_.events().size();
  ASSERT_TRUE(download_runtime_artifact(shell_, state_.settings, url, dest, sha, "runtime"));
  std::vector<Json> events;
  for (std::size_t i = before; i < shell_.events().size(); ++i) events.push_back(shell_.events()[i].second);
  ASSERT_FALSE(events.empty());
  // Rounds up to whole pieces of 16 KiB: 40000 bytes would give (40000 + 16383) / 16384 = 3. Fewer
  // events than pieces shows that progress is held back.
  std::size_t pieces = (fs::file_size(dest) + 16383) / 16384;
  EXPECT_LT(events.size(), pieces);
  for (const auto& e : events) EXPECT_EQ(e["total"], nullptr);
  // Although events are held back, the last one must carry the full size, or a progress display
  // would stop short of the end.
  EXPECT_EQ(events.back()["received"], fs::file_size(dest));
}

TEST_F(RuntimeReleases, AFailedVulkanStartFallsBackOnceToCpu) {
  // Installed without starting, so that the failing first start happens inside the call under
  // test.
  auto vulkan = install({{"compute", "gpu"}, {"startAfterInstall", false}});
  ASSERT_TRUE(vulkan) << vulkan.error().message;
  ASSERT_EQ(record()["variant"], "vulkan");
  // Taken before the start, because the fallback replaces this file with the CPU build.
  std::string failed_sha = file_sha256_hex(bin_dir() / "quorvanta-runtime").value();

  auto status = start_runtime_with_fallback(shell_, state_, options());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["state"], "running") << status->dump();
  // The start that performs the switch answers with from, to and reason. The record on disk and
  // later snapshots use the other form, with fromVariant and the digest of the failed build.
  EXPECT_EQ((*status)["computeFallback"], (Json{{"from", "vulkan"}, {"to", "cpu"}, {"reason", "native_startup_failed"}}));
  Json rec = record();
  EXPECT_EQ(rec["variant"], "cpu");
  EXPECT_EQ(rec["autoFallback"],
            (Json{{"failedSha256", failed_sha}, {"fromVariant", "vulkan"}, {"reason", "native_startup_failed"}}));
  EXPECT_EQ(runtime_status_snapshot(state_, options())["computeFallback"], rec["autoFallback"]);
  // The diagnostics tool decided it, so no log was kept; its report is the last one.
  EXPECT_FALSE(fs::exists(runtime_log_path().parent_path() / "quorvanta-runtime.vulkan-failed.log"));
  EXPECT_FALSE(progress("doctor").empty());
  EXPECT_TRUE(diagnostics_.last.lock()->has_value());

  // While the record holds, the update check keeps to the CPU build; no second fallback happens.
  auto check = fetch_runtime_manifest(state_.settings, options());
  ASSERT_TRUE(check);
  EXPECT_EQ((*check)["autoFallbackActive"], true);
  EXPECT_EQ((*check)["variant"], "cpu");
  // Stopped first so that the next call really has to start a process.
  ASSERT_TRUE(stop_runtime(state_, base_));
  auto again = start_runtime_with_fallback(shell_, state_, options());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["state"], "running");
  // The second start returns the stored record and not the from/to form, which shows that it did
  // not switch again.
  EXPECT_EQ((*again)["computeFallback"], rec["autoFallback"]);
}

TEST_F(RuntimeReleases, WithoutTheToolTheFailedStartsLogDecides) {
  // Without the diagnostics tool in the release, the decision has to rest on what the failed start
  // wrote to its log.
  releases_.control({{"doctor", false}});
  ASSERT_TRUE(install({{"compute", "gpu"}, {"startAfterInstall", false}}));
  auto status = start_runtime_with_fallback(shell_, state_, options());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["state"], "running") << status->dump();
  EXPECT_EQ((*status)["computeFallback"]["to"], "cpu");
  // The log is kept under a name of its own, so the later CPU start does not overwrite the
  // evidence. A missing file reads as empty and fails the search below.
  std::string kept = read_file(runtime_log_path().parent_path() / "quorvanta-runtime.vulkan-failed.log").value_or("");
  EXPECT_NE(kept.find("libvulkan.so.1: cannot open shared object file"), std::string::npos) << kept;
}

TEST_F(RuntimeReleases, AFallbackWithoutACpuBuildIsReportedNotRejected) {
  // Only the Vulkan build is offered, so the switch is wanted but cannot be carried out.
  releases_.control({{"variants", {"vulkan"}}});
  ASSERT_TRUE(install({{"compute", "gpu"}, {"startAfterInstall", false}}));
  auto status = start_runtime_with_fallback(shell_, state_, options());
  // The call still succeeds. The reason reaches the user through the last error, which joins the
  // failed start check and the missing CPU artifact in one message.
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(last_error(), "Vulkan worker не прошёл проверку запуска; переход на CPU не выполнен: Нет runtime artifact для linux/x64");
  EXPECT_EQ(record()["variant"], "vulkan");
}

}  // namespace
}  // namespace velquin::runtime_manager
