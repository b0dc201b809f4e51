/*
 * Keeps JSON records as one file per record, named from the record's id, in a folder per store and
 * account. account_store_dir makes that folder, and the other calls take it as their argument.
 * Reads go through read_if_present, which keeps a missing file apart from a failed read. A write
 * holds an exclusive lock on the folder while it compares revisions and replaces the file, so two
 * checked writers cannot both pass on the same stored revision.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "lib/shell/env/env.h"
#include "memory_store/internal.h"

namespace velquin::memory_store {

namespace {

// The match is case-sensitive and needs a name before the dot: "a.json" passes, while ".json" (dot
// at 0), "a.JSON" and "a.json.tmp" do not.
bool has_json_extension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "json";
}

// The file's bytes, or nullopt when there is no such file.
Result<std::optional<std::string>> read_if_present(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Absence is a normal answer here, distinct from an existing empty file, which gives an empty
    // string.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errno_text(errno));
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return fail(errno_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// The stem must already have come through record_stem; nothing is checked here.
fs::path record_path(const fs::path& folder, const std::string& stem) { return folder / (stem + ".json"); }

// An exclusive flock on the folder itself, held while the object lives.
class FolderLock {
 public:
  // The lock sits on the folder because a record file is replaced by rename, and a lock on the old
  // file would not cover its successor. Each call opens its own descriptor, so two holders in one
  // process exclude each other too. It blocks until the lock is free.
  static Result<FolderLock> take(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(errno_text(e));
    }
    return FolderLock(fd);
  }
  // The source is left with -1, so its destructor does not close the descriptor and drop the lock
  // early.
  FolderLock(FolderLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock() {
    // Closing the descriptor is what releases the flock.
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

// The "revision" member of the stored record: 0 when there is none, or no record.
Result<std::uint64_t> stored_revision(const fs::path& path) {
  auto bytes = VQ_TRY(read_if_present(path));
  if (!bytes) return std::uint64_t{0};
  auto value = parse_json(*bytes);
  if (!value || !value->is_object()) return std::uint64_t{0};
  auto it = value->find("revision");
  if (it == value->end() || !it->is_number_unsigned()) return std::uint64_t{0};
  return it->get<std::uint64_t>();
}

}  // namespace

Result<fs::path> account_store_dir(const StoreContext& ctx, std::string_view store, std::string_view account) {
  std::string name = VQ_TRY(store_account_name(account));
  fs::path base = ctx.app_data.empty() ? shell::home_dir() / ".quorvanta" / "app-data" : ctx.app_data;
  fs::path dir = base / std::string(store) / name;
  std::error_code ec;
  // A folder that already exists is not an error.
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return dir;
}

// Gathers what can be read: a file that fails to read, vanishes during the walk or does not parse
// is left out without failing the list. The order is the directory's own, so callers must not rely
// on it.
Result<Json> list_store_records(const fs::path& folder, const std::vector<std::string_view>& heavy_keys) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(ec.message());
  Json out = Json::array();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!has_json_extension(it->path().filename().string())) continue;
    auto bytes = read_if_present(it->path());
    // The first test is a failed read, the second a file removed since the folder was listed.
    if (!bytes || !*bytes) continue;
    auto value = parse_json(**bytes);
    if (!value) continue;
    if (value->is_object())
      for (auto key : heavy_keys) value->erase(std::string(key));
    out.push_back(std::move(*value));
  }
  // A failed increment also ends the loop, so the error is looked at again here; otherwise a
  // partial list would pass for a whole one.
  if (ec) return fail(ec.message());
  return out;
}

Result<Json> read_store_record(const fs::path& folder, std::string_view id) {
  std::string stem = VQ_TRY(record_stem(id));
  auto bytes = VQ_TRY(read_if_present(record_path(folder, stem)));
  // A missing record is JSON null, while text that does not parse is returned as an error, unlike
  // in the list.
  if (!bytes) return Json(nullptr);
  return parse_json(*bytes);
}

// With no expected revision the record is replaced unconditionally. The record is stored as given:
// the caller sets its new "revision", nothing here raises it.
Result<Json> write_store_record(const fs::path& folder, const Json& record, std::optional<std::uint64_t> expected_revision) {
  if (!record.is_object()) return fail("Record id is required");
  auto id = record.find("id");
  if (id == record.end() || !id->is_string()) return fail("Record id is required");
  std::string stem = VQ_TRY(record_stem(id->get_ref<const std::string&>()));
  fs::path path = record_path(folder, stem);
  // Every writer of the folder, in this program or another, takes its lock: a checked write's look
  // at the stored revision stays true until its rename.
  auto lock = VQ_TRY(FolderLock::take(folder));
  if (expected_revision) {
    // With revision 7 stored, an expected 7 goes on to the write and an expected 6 is a conflict.
    // An expected 0 matches a record that does not exist yet.
    std::uint64_t stored = VQ_TRY(stored_revision(path));
    if (stored != *expected_revision)
      return fail(fmt::format("{} the record is at revision {}, not {} it was read at; nothing was written",
                              kRecordConflict, stored, *expected_revision));
  }
  VQ_TRY_STATUS(atomic_write_file(path, dump_json(record)));
  return Json(true);
}

Result<Json> remove_store_record(const fs::path& folder, std::string_view id) {
  std::string stem = VQ_TRY(record_stem(id));
  if (::unlink(record_path(folder, stem).c_str()) == 0) return Json(true);
  // Removing a record that is not there succeeds with false, so a repeated removal is harmless.
  if (errno == ENOENT) return Json(false);
  return fail(errno_text(errno));
}

}  // namespace velquin::memory_store
