/*
 * Writes text or decoded base64 into a project folder and answers with JSON about the result. A
 * text write runs in a fixed order: mode and size, shape of the expected digest, path resolution,
 * digest of the file now on disk, guard, and then create, replace or append. Nothing is written
 * until the guard has passed, and a failure at any step ends the call. The byte variant has no
 * guard or digest and replaces the target directly.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "workbench/internal.h"

namespace velquin::workbench {

using namespace detail;

namespace {

constexpr std::size_t kGuardedPiece = 32768;
constexpr std::size_t kPlainLimit = 2097152;
// One byte above kPlainLimit: a file of exactly 2097152 bytes is still hashed, while a longer one
// yields 2097153 bytes and fails the size test in current_digest.
constexpr std::size_t kDigestRead = 2097153;
constexpr std::size_t kMaxBinary = 67108864;

constexpr std::string_view kTooLarge = "файл слишком большой";
constexpr std::string_view kChanged = "Файл изменился после чтения. Файл не записан; прочитай его заново через project_read_file.";

// Plain means the caller gave no mode. It has the larger size limit and may replace an existing
// file without a digest, which Overwrite may not.
enum class Mode { Plain, Overwrite, Append };

Result<Mode> check_mode_and_size(const std::optional<std::string>& mode, std::string_view contents) {
  if (!mode) {
    if (contents.size() > kPlainLimit) return fail(std::string(kTooLarge));
    return Mode::Plain;
  }
  if (*mode != "overwrite" && *mode != "append")
    return fail("неизвестный режим записи: допустимы \"overwrite\" и \"append\"");
  // The size in the message is rounded up, so it can't equal the limit it exceeds: 32769 bytes
  // give (32769 + 1023) / 1024 = 33.
  if (contents.size() > kGuardedPiece)
    return fail(fmt::format(
        "Слишком большое содержимое за один вызов ({} КБ, лимит 32 КБ). Запиши файл частями: первый вызов "
        "mode=\"overwrite\", следующие — mode=\"append\".",
        (contents.size() + 1023) / 1024));
  return *mode == "overwrite" ? Mode::Overwrite : Mode::Append;
}

// Uppercase digits are refused because check_guard compares digests as plain strings, with no case
// folding.
bool is_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// stat follows links, so a link whose target is gone counts as absent, as does a path that stat
// fails on for another reason.
bool file_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

Result<std::optional<std::string>> current_digest(const fs::path& root, const fs::path& target) {
  // O_NONBLOCK keeps the open from waiting for a writer when the target is a FIFO.
  UniqueFd fd = VQ_TRY(open_entry_in(root, target, O_RDONLY | O_NONBLOCK));
  std::string bytes = VQ_TRY(read_up_to(fd.get(), kDigestRead));
  if (bytes.size() > kPlainLimit) return fail("Файл слишком большой для полной замены; используй project_edit_file.");
  return std::optional<std::string>(sha256_hex(bytes));
}

// Without an expected digest only Overwrite of an existing file is refused. With one, a missing
// digest counts as a mismatch: if the file was deleted after the caller read it, the answer is
// kChanged and the file is not recreated.
Status check_guard(const std::optional<std::string>& expected, Mode mode, const fs::path& target, bool existed,
                   const std::optional<std::string>& digest) {
  if (!expected) {
    if (mode == Mode::Overwrite && existed)
      return fail("Для полной замены существующего файла нужен expected_sha256 из свежего project_read_file.");
    return {};
  }
  if (*expected == "absent") {
    // Looks at the disk again instead of trusting `existed`, which was taken before the digest was
    // read.
    if (file_exists(target)) return fail("Файл уже существует; expected_sha256=\"absent\" его не заменяет.");
    return {};
  }
  if (!digest || *digest != *expected) return fail(std::string(kChanged));
  return {};
}

Status create_new(const fs::path& root, const fs::path& target, std::string_view contents) {
  auto made = create_file_in(root, target, contents);
  // Error codes travel as decimal text, hence the to_string. Other errors pass through unchanged.
  if (!made && made.error().code == std::to_string(EEXIST))
    return fail("Файл уже существует; прочитай его или выбери другое имя.");
  return made;
}

Result<std::string> read_bytes(const fs::path& root, const fs::path& target) {
  UniqueFd fd = VQ_TRY(open_entry_in(root, target, O_RDONLY | O_NONBLOCK));
  return read_up_to(fd.get(), kPlainLimit + 1);
}

// `bytes` is the size of this call's contents, which for an append is less than the whole file
// when there was old text. The `syntax` key is left out when there is no check result.
Json file_result(std::string_view relative, const fs::path& target, std::size_t bytes, Json sha, Json change,
                 const std::optional<Json>& syntax) {
  Json out{{"path", std::string(relative)}, {"full", path_text(target)}, {"bytes", bytes},
           {"sha256", std::move(sha)}, {"change", std::move(change)}};
  if (syntax) out["syntax"] = *syntax;
  return out;
}

// The file is rewritten whole rather than opened for appending, so that a hard link to it is
// replaced and never written through.
Result<Json> append(const fs::path& root, const fs::path& target, std::string_view relative, std::string_view contents,
                    bool exclusive) {
  struct stat st {};
  bool existed = ::stat(target.c_str(), &st) == 0;
  std::uint64_t size = existed ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Refuses by stat size before loading anything: 2097000 bytes on disk plus 153 new ones make
  // 2097153, one too many. The test after the read repeats this on real bytes, since the file can
  // grow in between.
  if (size + contents.size() > kPlainLimit) return fail(std::string(kTooLarge));
  std::string old = existed ? VQ_TRY(read_bytes(root, target)) : std::string();
  std::string whole = old + std::string(contents);
  if (whole.size() > kPlainLimit) return fail(std::string(kTooLarge));
  if (exclusive) VQ_TRY_STATUS(create_new(root, target, whole));
  else VQ_TRY_STATUS(replace_file_in(root, target, whole));
  // A part may end inside a character. If the first part stops after one byte of a two-byte
  // letter, the whole is not valid UTF-8 and both diff and syntax are skipped. The next part
  // completes the letter, so syntax is checked again, but the diff stays null because the old text
  // was invalid.
  bool text = valid_utf8(whole);
  Json change = text && valid_utf8(old) ? edit_preview_diff(relative, old, whole, !existed) : Json(nullptr);
  std::optional<Json> syntax = text ? check_json_syntax(relative, whole) : std::nullopt;
  return file_result(relative, target, contents.size(), nullptr, std::move(change), syntax);
}

}  // namespace

Result<Json> workbench_write_file(std::string_view folder, std::string_view relative, std::string_view contents,
                                  const std::optional<std::string>& mode,
                                  const std::optional<std::string>& expected_sha256) {
  Mode m = VQ_TRY(check_mode_and_size(mode, contents));
  if (expected_sha256 && *expected_sha256 != "absent" && !is_digest(*expected_sha256))
    return fail("Некорректный expected_sha256: нужен sha256 прочитанного файла либо absent.");
  fs::path root = VQ_TRY(check_project_root(folder));
  fs::path target = VQ_TRY(resolve_new_project_file(root, relative));
  bool existed = file_exists(target);
  std::optional<std::string> digest;
  // Hashing is skipped for plain writes and appends that carry no expected digest, so `digest` is
  // also empty for some files that exist.
  if (existed && (expected_sha256 || m == Mode::Overwrite)) digest = VQ_TRY(current_digest(root, target));
  VQ_TRY_STATUS(check_guard(expected_sha256, m, target, existed, digest));
  if (m == Mode::Append) return append(root, target, relative, contents, expected_sha256 == "absent");
  // A file that was seen as absent is created exclusively, so one that appears in the meantime
  // gives an error and is not overwritten. A plain write without a digest goes to replace whether
  // or not the file existed.
  if (!digest && (m == Mode::Overwrite || expected_sha256 == "absent")) VQ_TRY_STATUS(create_new(root, target, contents));
  else VQ_TRY_STATUS(replace_file_in(root, target, contents));
  return file_result(relative, target, contents.size(), sha256_hex(contents), nullptr, check_json_syntax(relative, contents));
}

Result<Json> workbench_write_bytes(std::string_view folder, std::string_view relative, std::string_view base64) {
  auto decoded = base64_decode_canonical(base64);
  if (!decoded) return fail("повреждённые данные файла");
  // The limit applies to the decoded bytes, not to the longer base64 text.
  if (decoded->size() > kMaxBinary) return fail(std::string(kTooLarge));
  fs::path root = VQ_TRY(check_project_root(folder));
  fs::path target = VQ_TRY(resolve_new_project_file(root, relative));
  VQ_TRY_STATUS(replace_file_in(root, target, *decoded));
  return Json{{"path", std::string(relative)}, {"full", path_text(target)}, {"bytes", decoded->size()}};
}

}  // namespace velquin::workbench
