/*
 * Checks what happens to a diagnostic archive after a run: keeping the last report, saving a copy
 * and clearing old run folders. A run is a folder named by its id with the archive inside. Storing
 * it in DiagnosticsState makes its id the one that can be taken, and the path that comes back is
 * what the two ways of saving copy from. Pruning works on the folders alone and goes by name,
 * marker and age.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "runtime_diagnostics/runtime_diagnostics.h"
#include "support/support.h"

namespace velquin::runtime_diagnostics {
namespace {

// Lays out a run as the code expects it and returns the path of the archive, the form in which a
// report is stored.
fs::path make_run(const fs::path& root, const std::string& id, std::string_view archive_bytes = "PK\x03\x04") {
  fs::create_directories(root / id);
  EXPECT_TRUE(atomic_write_file(root / id / std::string(kArchiveFile), archive_bytes));
  return root / id / std::string(kArchiveFile);
}

TEST(DiagnosticsReport, OnlyTheLastReportIsSaved) {
  testing::TempDir dir;
  testing::FakeShell shell;
  DiagnosticsState state;
  EXPECT_EQ(diagnostics_take_report(state, "anything").error().message, "Отчёт устарел. Запустите проверку снова.");

  std::string first(32, 'a'), second(32, 'b');
  ASSERT_TRUE(store_diagnostics_report(state, first, make_run(dir.path(), first)));
  // Storing the second report also deletes the first one's folder, so its archive is gone from the
  // disk and not merely forgotten.
  ASSERT_TRUE(store_diagnostics_report(state, second, make_run(dir.path(), second, "PK\x03\x04 second")));
  EXPECT_FALSE(fs::exists(dir / first));
  EXPECT_EQ(diagnostics_take_report(state, first).error().message, "Отчёт устарел. Запустите проверку снова.");
  // Ids are compared in exact case. A refused request leaves the stored report in place, as the
  // next line takes it with the right id.
  EXPECT_FALSE(diagnostics_take_report(state, std::string(32, 'B')));
  fs::path archive = diagnostics_take_report(state, second).value();

  // Cancelled, then saved twice (once over an existing file), then onto the archive itself.
  EXPECT_EQ(save_diagnostics_dialog(shell, archive).value(), (Json{{"saved", false}}));
  ASSERT_TRUE(atomic_write_file(dir / "out.zip", "old"));
  // A place picked in the dialog may already hold a file and is overwritten, unlike a typed one.
  shell.on_choose = [&](const platform::ChooserRequest&) { return std::optional<fs::path>(dir / "out.zip"); };
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(save_diagnostics_dialog(shell, archive).value(), (Json{{"saved", true}}));
    EXPECT_EQ(read_file(dir / "out.zip").value_or(""), "PK\x03\x04 second");
  }
  // Source and target are now the same file. Emptying the target before copying would destroy the
  // report, so the contents are read again below.
  shell.on_choose = [&](const platform::ChooserRequest&) { return std::optional<fs::path>(archive); };
  EXPECT_EQ(save_diagnostics_dialog(shell, archive).value(), (Json{{"saved", true}}));
  EXPECT_EQ(read_file(archive).value_or(""), "PK\x03\x04 second");
  auto request = shell.chooser_requests().back();
  EXPECT_EQ(request.kind, platform::ChooserKind::SaveFile);
  EXPECT_EQ(request.suggested_name, "quorvanta-runtime-diagnostics.zip");
  ASSERT_EQ(request.filters.size(), 1u);
  EXPECT_EQ(request.filters[0].name, "ZIP");

  // A report whose folder went away fails with the system's text.
  fs::remove_all(dir / second);
  // The place to save is fine here; it is the source that is missing, which must come back as an
  // error and not as a cancelled save.
  shell.on_choose = [&](const platform::ChooserRequest&) { return std::optional<fs::path>(dir / "again.zip"); };
  auto gone = save_diagnostics_dialog(shell, archive);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message.find("(os error 2)"), std::string::npos) << gone.error().message;
}

// Where the host has no dialog the user types the place: a new file, or a folder for the suggested
// name; a file already there is refused and left as it was.
TEST(DiagnosticsReport, ATypedPlaceTakesANewCopy) {
  testing::TempDir dir;
  fs::path archive = make_run(dir / "runs", std::string(32, 'c'), "PK\x03\x04 typed");
  fs::create_directories(dir / "out");
  // Returned paths and messages are compared as whole strings, so links in the temporary path are
  // resolved first.
  const std::string out = fs::canonical(dir / "out").string();

  EXPECT_EQ(save_diagnostics_to(archive, out + "/mine.zip").value(), (Json{{"saved", true}, {"path", out + "/mine.zip"}}));
  EXPECT_EQ(save_diagnostics_to(archive, out).value(),
            (Json{{"saved", true}, {"path", out + "/quorvanta-runtime-diagnostics.zip"}}));
  EXPECT_EQ(read_file(dir / "out" / "mine.zip").value_or(""), "PK\x03\x04 typed");
  EXPECT_EQ(read_file(dir / "out" / "quorvanta-runtime-diagnostics.zip").value_or(""), "PK\x03\x04 typed");

  ASSERT_TRUE(atomic_write_file(dir / "out" / "old.zip", "old"));
  // The second entry relies on the save into the folder above, which has already taken the
  // suggested name. A relative path is refused, and a missing parent folder is reported rather
  // than created.
  for (auto [typed, error] : std::initializer_list<std::pair<std::string, std::string>>{
           {out + "/old.zip", "Файл уже есть: " + out + "/old.zip. Укажите другое имя."},
           {out, "Файл уже есть: " + out + "/quorvanta-runtime-diagnostics.zip. Укажите другое имя."},
           {"out/new.zip", "Укажите полный путь, от корня: например, /home/user/quorvanta-runtime-diagnostics.zip."},
           {out + "/gone/new.zip", "Папка не найдена: " + out + "/gone"}}) {
    SCOPED_TRACE(typed);
    auto saved = save_diagnostics_to(archive, typed);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, error);
  }
  EXPECT_EQ(read_file(dir / "out" / "old.zip").value_or(""), "old");
}

TEST(DiagnosticsReport, PruningRemovesOnlyExpiredMarkedRuns) {
  testing::TempDir dir;
  DiagnosticsSettings settings;
  fs::path root = dir / "runtime-diagnostics";
  auto run = [&](const std::string& name, bool marker, std::int64_t age_seconds) {
    fs::create_directories(root / name);
    if (marker) {
      EXPECT_TRUE(atomic_write_file(root / name / std::string(kOwnedMarker), ""));
    }
    // The age is set last, because creating the marker inside the folder renews the folder's
    // modification time.
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = unix_seconds() - age_seconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    EXPECT_EQ(::utimensat(AT_FDCWD, (root / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  // Eight days are 691200 seconds, past the week of 604800. The fresh run is 60 seconds short of
  // the week and must stay.
  const std::int64_t week = 604800, eight_days = 8 * 86400;
  std::string old_marked(32, 'a'), upper(32, 'C'), fresh(32, 'b');
  // A name counts as a run id when it has exactly 32 hex digits, capitals included. Those with 31
  // and 33 are old and marked, so only their length protects them, and the 'f' run is kept because
  // it has no marker.
  run(old_marked, true, eight_days);
  run(upper, true, eight_days);
  run(std::string(31, 'd'), true, eight_days);
  run(std::string(33, 'e'), true, eight_days);
  run(std::string(32, 'f'), false, eight_days);
  run(fresh, true, week - 60);
  // A marker that is a folder marks nothing.
  fs::create_directories(root / std::string(32, '1') / std::string(kOwnedMarker));
  // Ages the folder just made without writing a marker file, so the only thing that can save it is
  // the kind of its marker.
  run(std::string(32, '1'), false, eight_days);
  // A link to a marked folder is not followed.
  fs::create_directories(dir / "elsewhere");
  ASSERT_TRUE(atomic_write_file(dir / "elsewhere" / std::string(kOwnedMarker), ""));
  fs::create_directory_symlink(dir / "elsewhere", root / std::string(32, '2'));

  prune_diagnostics_runs(root, settings);
  for (auto [name, kept] : std::initializer_list<std::pair<std::string, bool>>{
           {old_marked, false}, {upper, false}, {std::string(31, 'd'), true}, {std::string(33, 'e'), true},
           {std::string(32, 'f'), true}, {fresh, true}, {std::string(32, '1'), true}, {std::string(32, '2'), true}}) {
    SCOPED_TRACE(name);
    // symlink_status looks at the entry itself, so the link is judged by its own presence and not
    // by its target's.
    EXPECT_EQ(fs::exists(fs::symlink_status(root / name)), kept);
  }
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / std::string(kOwnedMarker)));

  // A root that is itself a link is left alone.
  fs::path linked = dir / "linked-root";
  fs::create_directory_symlink(root, linked);
  // Added after the first pruning, marked and expired: it would be removed if the root were
  // followed through the link.
  run(std::string(32, '9'), true, eight_days);
  prune_diagnostics_runs(linked, settings);
  EXPECT_TRUE(fs::exists(root / std::string(32, '9')));
}

TEST(DiagnosticsReport, IdentifiersAreFreshLowercaseHex) {
  std::string a = new_report_id().value(), b = new_report_id().value();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  // The set holds no capitals, so an id with an uppercase digit fails.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace velquin::runtime_diagnostics
