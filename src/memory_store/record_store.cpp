#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/shell/env/env.h"
#include "memory_store/internal.h"

namespace velquin::memory_store {

namespace {

bool has_json_extension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "json";
}

// The file's bytes, or nullopt when there is no such file.
Result<std::optional<std::string>> read_if_present(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errno_text(errno));
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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

fs::path record_path(const fs::path& folder, const std::string& stem) { return folder / (stem + ".json"); }

}  // namespace

Result<fs::path> account_store_dir(const StoreContext& ctx, std::string_view store, std::string_view account) {
  std::string name = VQ_TRY(store_account_name(account));
  fs::path base = ctx.app_data.empty() ? shell::home_dir() / ".quorvanta" / "app-data" : ctx.app_data;
  fs::path dir = base / std::string(store) / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return dir;
}

Result<Json> list_store_records(const fs::path& folder, const std::vector<std::string_view>& heavy_keys) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(ec.message());
  Json out = Json::array();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!has_json_extension(it->path().filename().string())) continue;
    auto bytes = read_if_present(it->path());
    if (!bytes || !*bytes) continue;
    auto value = parse_json(**bytes);
    if (!value) continue;
    if (value->is_object())
      for (auto key : heavy_keys) value->erase(std::string(key));
    out.push_back(std::move(*value));
  }
  if (ec) return fail(ec.message());
  return out;
}

Result<Json> read_store_record(const fs::path& folder, std::string_view id) {
  std::string stem = VQ_TRY(record_stem(id));
  auto bytes = VQ_TRY(read_if_present(record_path(folder, stem)));
  if (!bytes) return Json(nullptr);
  return parse_json(*bytes);
}

Result<Json> write_store_record(const fs::path& folder, const Json& record) {
  if (!record.is_object()) return fail("Record id is required");
  auto id = record.find("id");
  if (id == record.end() || !id->is_string()) return fail("Record id is required");
  std::string stem = VQ_TRY(record_stem(id->get_ref<const std::string&>()));
  VQ_TRY_STATUS(atomic_write_file(record_path(folder, stem), dump_json(record)));
  return Json(true);
}

Result<Json> remove_store_record(const fs::path& folder, std::string_view id) {
  std::string stem = VQ_TRY(record_stem(id));
  if (::unlink(record_path(folder, stem).c_str()) == 0) return Json(true);
  if (errno == ENOENT) return Json(false);
  return fail(errno_text(errno));
}

}  // namespace velquin::memory_store
