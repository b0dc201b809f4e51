/*
 * Keeps the last diagnostics report and copies its archive to where the user wants it. Storing a
 * report replaces the previous one and deletes that one's folder; later requests must name the
 * stored id to get the archive path. FlagClaim lets one holder at a time own an atomic flag.
 */
#include "runtime_diagnostics/runtime_diagnostics.h"

#include "typed_paths/typed_paths.h"

namespace velquin::runtime_diagnostics {

std::optional<FlagClaim> FlagClaim::take(std::atomic<bool>& flag) {
  bool expected = false;
  // Test and set are one atomic step, so of two simultaneous callers only one gets the claim.
  if (!flag.compare_exchange_strong(expected, true)) return std::nullopt;
  return FlagClaim(&flag);
}

FlagClaim::~FlagClaim() {
  // A moved-from claim holds null and leaves the flag to its new owner.
  if (flag_) flag_->store(false);
}

Status store_diagnostics_report(DiagnosticsState& state, std::string id, fs::path archive) {
  std::optional<StoredDiagnosticsReport> previous;
  {
    auto last = state.last.lock();
    if (last.poisoned()) return fail(std::string(kPoisonedLock));
    previous = std::exchange(*last, StoredDiagnosticsReport{std::move(id), std::move(archive)});
  }
  // Deletion happens after the lock is released, so slow disk work blocks nobody. It takes the
  // archive's whole parent folder, so each report needs a folder of its own.
  if (previous) {
    std::error_code ec;
    fs::remove_all(previous->archive.parent_path(), ec);
  }
  return {};
}

Result<fs::path> diagnostics_take_report(DiagnosticsState& state, std::string_view id) {
  auto last = state.last.lock();
  if (last.poisoned()) return fail(std::string(kPoisonedLock));
  // The stored report stays in place, so the same id can be asked for again until another report
  // replaces it.
  if (!last->has_value() || (*last)->id != id) return fail("Отчёт устарел. Запустите проверку снова.");
  return (*last)->archive;
}

namespace {
constexpr std::string_view kSuggestedName = "quorvanta-runtime-diagnostics.zip";
}  // namespace

Result<Json> save_diagnostics_dialog(platform::Shell& shell, const fs::path& archive) {
  platform::ChooserRequest request{platform::ChooserKind::SaveFile, "", {}, {{"ZIP", {"zip"}}}, "",
                                   std::string(kSuggestedName)};
  auto chosen = VQ_TRY(shell.choose_path(request));
  if (!chosen) return Json{{"saved", false}};
  std::error_code a, b;
  fs::path target = fs::canonical(*chosen, a), source = fs::canonical(archive, b);
  // Choosing the archive itself counts as saved, since copying a file onto itself would fail. A
  // target that does not exist yet has no canonical path, sets the error and goes on to the copy.
  if (!a && !b && target == source) return Json{{"saved", true}};
  std::error_code ec;
  fs::copy_file(archive, *chosen, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(os_error(ec.value()));
  return Json{{"saved", true}};
}

Result<Json> save_diagnostics_to(const fs::path& archive, std::string_view typed) {
  fs::path target = VQ_TRY(typed_new_file(typed, kSuggestedName));
  std::string bytes = VQ_TRY(read_file(archive));
  VQ_TRY_STATUS(write_new_file(target, bytes));
  return Json{{"saved", true}, {"path", lossy_utf8(target.native())}};
}

}  // namespace velquin::runtime_diagnostics
