/*
 * Checks how a locally built runtime and worker are taken into the install folder, and when they
 * are held back. write_build makes a build, sync runs the command on it, and the tests compare the
 * answer with the files in bin_dir(). Failures come back as errors, while "nothing to do" is a
 * success with updated false and a reason. A build has to be aged before sync, since files only 3
 * seconds old are answered with "settling".
 */
#include "lib/runtime_manager/runtime_fixture.h"

namespace velquin::runtime_manager {
namespace {

class LocalBuild : public RuntimeFixture {
 protected:
  fs::path build() const { return home_ / "build"; }
  // A finished build: the stand-in runtime (with a mark of its own) and a worker, written a minute ago.
  void write_build(std::string_view mark, std::string_view worker = "worker build", bool with_worker = true) {
    fs::create_directories(build());
    std::string runtime = read_file(fs::path(VELQUIN_SOURCE_DIR) / "testing/fake-runtime/quorvanta-runtime").value();
    // The mark is a trailing // line: it changes the bytes but not the behaviour. Mark "1" twice
    // is the same build, "1" and "3" are two.
    ASSERT_TRUE(atomic_write_file(build() / "quorvanta-runtime", runtime + "\n// build " + std::string(mark) + "\n"));
    // The runtime gets started after a sync, so the build file needs the owner's execute right.
    fs::permissions(build() / "quorvanta-runtime", fs::perms::owner_all);
    if (with_worker) {
      ASSERT_TRUE(atomic_write_file(build() / "quorvanta-worker", worker));
    }
    // Comes last because each write above sets a fresh modification time.
    age(std::chrono::seconds(60));
  }
  // Times are counted from now and not from the old value, so age(3 s) after write_build's 60 s
  // makes the files younger. Absent files are skipped, which a build without a worker needs.
  void age(std::chrono::seconds by) {
    for (const char* f : {"quorvanta-runtime", "quorvanta-worker"})
      if (fs::exists(build() / f)) fs::last_write_time(build() / f, fs::file_time_type::clock::now() - by);
  }
  Result<Json> sync(Json extra = Json::object()) {
    // The blanks and the ~ are deliberate: syncs that keep this default also cover trimming and
    // the home folder. Keys in extra replace it, as the "blank folder" case does.
    Json o = {{"localBuildDir", " ~/build "}};
    o.update(extra);
    return sync_local_build_command(shell_, state_, options(o));
  }
};

TEST_F(LocalBuild, RefusalsAndAnswersThatChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    Json options;
    std::string error;   // a failure, or
    std::string reason;  // an answer that nothing was updated
  };
  std::string shown = build().string();
  const Case cases[] = {
      {"blank folder", [] {}, {{"localBuildDir", "   "}}, "Папка локальной сборки runtime не задана", ""},
      {"no runtime", [&] { fs::create_directories(build()); }, Json::object(), "В " + shown + " нет quorvanta-runtime", ""},
      {"worker missing beside a managed worker",
       [&] {
         // The build lacks its worker while install_runtime supplies an installed one; taking the
         // runtime alone would pair two different builds.
         write_build("1", "", false);
         install_runtime();
       },
       Json::object(), "В " + shown + " нет quorvanta-worker: runtime и worker ставятся только парой из одной сборки", ""},
      {"still being written",
       [&] {
         write_build("2");
         age(std::chrono::seconds(3));
       },
       Json::object(), "", "settling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Both folders go before each case, so the files of one case cannot decide the answer of the
    // next.
    fs::remove_all(build(), ec);
    fs::remove_all(bin_dir(), ec);
    c.prepare();
    auto got = sync(c.options);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, (Json{{"updated", false}, {"reason", c.reason}}));
    }
    // Holds after errors and answers alike: no case may leave an operation recorded.
    EXPECT_EQ(*state_.operation.lock(), std::nullopt);
  }

  // Set by hand to act as an installation in progress. Sync must answer without clearing a flag it
  // did not set.
  state_.busy = true;
  EXPECT_EQ(sync().value(), (Json{{"updated", false}, {"reason", "installing"}}));
  EXPECT_TRUE(state_.busy);
  state_.busy = false;
}

TEST_F(LocalBuild, SyncsWhileStoppedThenRestartsARunningRuntime) {
  write_build("1");
  auto first = sync();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["updated"], true);
  // A runtime that was not running is installed but not started.
  EXPECT_EQ((*first)["status"]["state"], "stopped");
  EXPECT_EQ(read_file(bin_dir() / "quorvanta-runtime").value(), read_file(build() / "quorvanta-runtime").value());
  Json record = Json::parse(read_file(bin_dir() / "runtime-version.json").value());
  // Two of the three fields are checked below. The path is the expanded folder, not the " ~/build
  // " that was passed in.
  EXPECT_EQ(record.size(), 3u);
  EXPECT_EQ(record["source"], "local");
  EXPECT_EQ(record["path"], build().string());
  EXPECT_FALSE(state_.busy);

  // Unchanged, then rebuilt with the same bytes: both current.
  EXPECT_EQ(sync().value(), (Json{{"updated", false}, {"reason", "current"}}));
  // New modification times, same bytes: "current" has to rest on content, not on time.
  write_build("1");
  EXPECT_EQ(sync().value(), (Json{{"updated", false}, {"reason", "current"}}));

  // Only the worker changed while the runtime runs: it is stopped, swapped and started again.
  auto started = start_runtime_with_fallback(shell_, state_, options({{"localBuildDir", " ~/build "}}));
  ASSERT_TRUE(started && (*started)["state"] == "running") << (started ? started->dump() : started.error().message);
  int pid = (*started)["pid"];
  // Mark "1" keeps the runtime's bytes, so a change in the worker alone must be enough for an
  // update.
  write_build("1", "worker build 2");
  auto second = sync();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)["updated"], true);
  EXPECT_EQ((*second)["status"]["state"], "running") << second->dump();
  // A new pid proves a real restart; "running" alone would also fit a process left on the old
  // worker.
  EXPECT_NE((*second)["status"]["pid"], pid);
  EXPECT_EQ(read_file(bin_dir() / "quorvanta-worker").value(), "worker build 2");
  // The replaced worker is kept beside the new one, with the default text of the first
  // write_build.
  EXPECT_EQ(read_file(bin_dir() / "quorvanta-worker.prev").value(), "worker build");
  EXPECT_EQ(*state_.operation.lock(), std::nullopt);
}

TEST_F(LocalBuild, ARuntimeAtWorkOrAForeignPortIsLeftAlone) {
  install_runtime();
  write_build("3");
  // Either sign is enough for "busy": an engine that is generating, or two queued jobs.
  for (auto [env, value] : {std::pair{"FAKE_RUNTIME_ENGINE_STATE", "generating"}, std::pair{"FAKE_RUNTIME_QUEUE_DEPTH", "2"}}) {
    SCOPED_TRACE(env);
    start_outside_runtime({{env, value}});
    EXPECT_EQ(sync().value(), (Json{{"updated", false}, {"reason", "busy"}}));
    // The busy answer must leave no staged copy in the install folder.
    EXPECT_FALSE(fs::exists(bin_dir() / "quorvanta-runtime.download"));
    // Frees the port for the next round, and after the last round for the foreign listener.
    for (auto& c : outside_) platform::end_process_tree(c);
    outside_.clear();
  }
  ForeignListener foreign(port_);
  auto blocked = sync();
  ASSERT_TRUE(blocked);
  EXPECT_EQ((*blocked)["updated"], false);
  // Unlike a busy runtime, a port holder that does not answer as one gets its own reason, and a
  // status object comes with it.
  EXPECT_EQ((*blocked)["reason"], "runtime_unresponsive");
  EXPECT_TRUE((*blocked)["status"].is_object());
  // Build "3" differs from the installed runtime by its mark, so unequal bytes show that nothing
  // was copied.
  EXPECT_NE(read_file(bin_dir() / "quorvanta-runtime").value(), read_file(build() / "quorvanta-runtime").value());
}

}  // namespace
}  // namespace velquin::runtime_manager
