// Saved run reports on real files: what is accepted, the one report a run keeps, and the reports
// folder that must be a real one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics_report/diagnostics_report.h"
#include "support/support.h"

namespace velquin::diagnostics_report {
namespace {

// Drives save_run_report against real folders and checks both its answer and what is left on disk.
// The fixture points the state at a logs folder that does not exist yet; a save returns the path
// of the run's file under "reports", and the tests read that file back or list the folder. Most
// tests arrange one obstacle first, such as a link, a damaged report or a poisoned lock, and then
// expect a save to fail with a fixed text. A run keeps its first report: saving the same text
// again succeeds, while another text is refused.
const platform::Caller kMain{true, "main", true};

class Reports : public ::testing::Test {
 protected:
  // The state gets the folder through a callback, which lets a later test swap in one that returns
  // an empty path.
  Reports() { state_.log_dir = [p = logs_]() -> Result<fs::path> { return p; }; }
  Result<std::string> save(std::string_view run, std::string_view subject, std::string_view body) {
    return save_run_report(state_, kMain, run, subject, body);
  }
  // Lists whatever is in the folder, so a leftover temporary file would show up too. With the
  // error code overload a missing folder gives an empty list instead of an exception, and sorting
  // is needed because directory order is unspecified.
  std::vector<std::string> report_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logs_ / "reports", ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_;
  // Two levels below the temporary folder, neither created here, so a first save has to make the
  // parents as well.
  fs::path logs_ = dir_.path() / "data" / "logs";
  RunReportsState state_;
};

TEST_F(Reports, RunIdsAndSizesThatAreTaken) {
  struct Case {
    std::string run;
    std::string subject;
    std::string body;
    std::string error;  // empty: saved
  };
  // The two newlines between subject and body count towards the limit, hence the 2 taken off.
  const std::string joined_limit(kMaxReportBytes - 2, 'x');  // subject "" + "\n\n" + body
  // Half as many letters as the limit has bytes, each of two bytes: one letter too many in bytes.
  std::string letters;
  // With a limit of 10 this would give 8 / 2 + 1 = 5 letters, which is 10 bytes, or 12 with the
  // two newlines. Counted as characters the same report would be 7 long and would wrongly pass.
  for (std::size_t i = 0; i < (kMaxReportBytes - 2) / 2 + 1; ++i) letters += "я";
  // The edges come in pairs: 64 and 65 characters for the id, the exact limit and one byte more
  // for the text. An empty subject and body are accepted and stored as two newlines. Letters
  // outside ASCII are refused in an id, though they are welcome in the text.
  const Case cases[] = {
      {std::string(64, 'r'), "s", "b", ""},
      {"run_A-9", "", "", ""},
      {"limit", "", joined_limit, ""},
      {"over", "", joined_limit + "x", "Report too large"},
      // multi-byte letters count with all their bytes
      {"cyrillic", "", letters, "Report too large"},
      {std::string(65, 'r'), "s", "b", "Invalid run id"},
      {"", "s", "b", "Invalid run id"},
      {"a.b", "s", "b", "Invalid run id"},
      {"a/b", "s", "b", "Invalid run id"},
      {"a b", "s", "b", "Invalid run id"},
      {"бег", "s", "b", "Invalid run id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    auto saved = save(c.run, c.subject, c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(saved) << saved.error().message;
      // The ids of the accepted cases all differ, so no case meets a report saved by an earlier
      // one.
      EXPECT_EQ(*saved, (logs_ / "reports" / ("run-" + c.run + ".txt")).string());
      EXPECT_EQ(read_file(*saved).value(), c.subject + "\n\n" + c.body);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message, c.error);
    }
  }
}

TEST_F(Reports, TheFirstReportOfARunStays) {
  auto first = save("run1", "Сбой", "тело");
  ASSERT_TRUE(first) << first.error().message;
  // Writing a new file and renaming it over the old one would change the inode even with equal
  // text, so the inode tells more than the contents would.
  struct stat before{};
  ASSERT_EQ(::stat(first->c_str(), &before), 0);

  auto again = save("run1", "Сбой", "тело");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  struct stat after{};
  ASSERT_EQ(::stat(first->c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // nothing was written the second time

  // Same run and subject, another body: the save is refused and the first text must survive
  // unchanged.
  auto different = save("run1", "Сбой", "другое тело");
  ASSERT_FALSE(different);
  EXPECT_EQ(different.error().message, "A different report is already saved for this run");
  EXPECT_EQ(read_file(*first).value(), "Сбой\n\nтело");
  EXPECT_EQ(report_files(), std::vector<std::string>{"run-run1.txt"});  // no temporary file left
}

TEST_F(Reports, TheReportsFolderMustBeARealOne) {
  testing::TempDir elsewhere;
  struct Case {
    const char* name;
    std::function<void(const fs::path& reports)> plant;
    std::string error;
  };
  // The dangling link needs its own case because a check that follows links would report that
  // nothing is there.
  const Case cases[] = {
      {"a file", [](const fs::path& r) { ASSERT_TRUE(atomic_write_file(r, "x")); }, "Invalid report directory"},
      {"a link to a folder", [&](const fs::path& r) { fs::create_directory_symlink(elsewhere.path(), r); },
       "Invalid report directory"},
      {"a dangling link", [&](const fs::path& r) { fs::create_symlink(elsewhere / "missing", r); },
       "Invalid report directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and not the folder it points to, so the elsewhere folder
    // outlives each round.
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    c.plant(logs_ / "reports");
    auto saved = save("run1", "s", "b");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, c.error);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));  // nothing was written through the link
  }
}

TEST_F(Reports, AReportFileThatCannotBeTrustedStopsEverySave) {
  testing::TempDir elsewhere;
  // The target holds exactly the text that is saved below. Were the link followed, the save would
  // count as a repeat and succeed, so the refusal can come only from the file being a link.
  ASSERT_TRUE(atomic_write_file(elsewhere / "target.txt", "s\n\nb"));
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> plant;
  };
  // The first two are ordinary files with bad contents, the other three are not ordinary files at
  // all. The FIFO also guards against a hang: a plain blocking open for reading would wait for a
  // writer that never comes.
  const Case cases[] = {
      {"too large", [](const fs::path& f) { ASSERT_TRUE(atomic_write_file(f, std::string(kMaxReportBytes + 1, 'a'))); }},
      {"not UTF-8", [](const fs::path& f) { ASSERT_TRUE(atomic_write_file(f, "s\n\n\xff\xfe")); }},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }},
      {"a link", [&](const fs::path& f) { fs::create_symlink(elsewhere / "target.txt", f); }},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs_);
    fs::create_directories(logs_ / "reports");
    c.plant(logs_ / "reports" / "run-run1.txt");
    // The second attempt shows that the first refusal did not remove or replace the bad file and
    // so open the way for a save.
    for (int i = 0; i < 2; ++i) {
      auto saved = save("run1", "s", "b");
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message, "Invalid saved report");
    }
  }
}

TEST_F(Reports, MissingFoldersAreMadeAndABrokenLockStaysBroken) {
  ASSERT_FALSE(fs::exists(logs_));
  ASSERT_TRUE(save("run1", "s", "b"));
  EXPECT_TRUE(fs::is_directory(logs_ / "reports"));

  state_.report_lock.poison();
  // A fresh run id is used, so an earlier report cannot be the cause of the failure.
  auto saved = save("run2", "s", "b");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Report storage unavailable");
}

TEST_F(Reports, OnlyTheMainWindowMaySave) {
  auto saved = save_run_report(state_, platform::Caller{true, "browser-tab", true}, "run1", "s", "b");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Kernel is available only to the main local webview");
  // The refused caller must leave no trace, not even the folders a save would have made.
  EXPECT_FALSE(fs::exists(logs_));

  // The callback succeeds here but hands back an empty path, which counts as having no log
  // directory.
  state_.log_dir = []() -> Result<fs::path> { return fs::path(); };
  saved = save("run1", "s", "b");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Log directory unavailable");
}

TEST_F(Reports, ConcurrentSavesOfOneRunKeepOneReport) {
  std::vector<std::thread> threads;
  std::atomic<int> saved{0}, refused{0};
  // Four threads save "even" and four "odd". Whichever text lands first stays; later saves of that
  // text succeed and those of the other are refused. The winner depends on scheduling, so the
  // checks below accept either text.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto r = save("race", "s", i % 2 ? "odd" : "even");
      (r ? saved : refused).fetch_add(1);
    });
  // The counters and the file are final once every thread has been joined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(saved + refused, 8);
  auto text = read_file(logs_ / "reports" / "run-race.txt").value();
  EXPECT_TRUE(text == "s\n\nodd" || text == "s\n\neven");
  EXPECT_EQ(report_files(), std::vector<std::string>{"run-race.txt"});
}

}  // namespace
}  // namespace velquin::diagnostics_report
