/*
 * Keeps the latest words of each run as one JSON file per account and run, and gives them back for
 * a list of runs. Writing and reading both pass the parts through the same check, so a file
 * changed on disk meets the same limits as new input. Writers take turns under one mutex, which
 * also covers pruning; reading takes no lock.
 */
#include <algorithm>

#include "step_streams/step_streams.h"

namespace velquin::step_streams {

namespace {

constexpr std::size_t kMaxParts = 16;
// Four times what the page keeps of a step in characters: its Cyrillic takes two bytes each.
constexpr std::size_t kMaxPartBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxRunsRead = 64;

bool valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 256 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':' || c == '-';
  });
}

// Builds a new list holding just type and text, so other fields of a part are dropped. The size
// limit is on the sum: two parts of 600000 bytes make 1200000, over the 1048576 allowed.
Result<Json> checked_parts(const Json& parts) {
  const Error invalid("Слова шага модели не приняты: ожидается список частей {type, text}");
  if (!parts.is_array() || parts.size() > kMaxParts) return fail(invalid);
  Json out = Json::array();
  std::size_t bytes = 0;
  for (const auto& p : parts) {
    if (!p.is_object() || !p.contains("type") || !p.contains("text") || !p["text"].is_string()) return fail(invalid);
    if (p["type"] != "reasoning" && p["type"] != "text") return fail(invalid);
    bytes += p["text"].get_ref<const std::string&>().size();
    out.push_back({{"type", p["type"]}, {"text", p["text"]}});
  }
  if (bytes > kMaxPartBytes) return fail("Слова шага модели не приняты: их больше, чем хранится для одного шага");
  return out;
}

}  // namespace

StepWords::StepWords(fs::path dir, std::size_t max_runs) : dir_(std::move(dir)), max_runs_(max_runs) {}

// The newline keeps the pair unambiguous: without it "ab" with "c" and "a" with "bc" would share a
// file. A valid run id holds no newline, so the last one is the border. Hashing keeps the
// account's characters out of the file name.
fs::path StepWords::file_of(std::string_view account, std::string_view run_id) const {
  std::string key(account);
  key.push_back('\n');
  key.append(run_id);
  return dir_ / (sha256_hex(key) + ".json");
}

Status StepWords::keep(std::string_view account, std::string_view run_id, std::string_view work_id, const Json& parts) {
  if (account.empty() || account.size() > 256 || !valid_id(run_id) || !valid_id(work_id))
    return fail("Слова шага модели не приняты: неверный аккаунт, задача или шаг");
  Json kept = VQ_TRY(checked_parts(parts));
  fs::path file = file_of(account, run_id);
  std::lock_guard lk(write_mu_);
  std::error_code ec;
  // Forgetting a run that has no file succeeds too, as the removal's error is ignored.
  if (kept.empty()) {
    fs::remove(file, ec);
    return {};
  }
  fs::create_directories(dir_, ec);
  // Must be asked before the write, after which the file is there in either case. Replacing a file
  // doesn't raise the count, so only a new one calls for pruning.
  bool added = !fs::exists(file, ec);
  // The account and run are stored because the hashed name can't be turned back into them; reading
  // compares both.
  Json record = {{"version", 1}, {"accountId", account}, {"runId", run_id}, {"workId", work_id}, {"parts", kept},
                 {"keptAt", unix_millis()}};
  VQ_TRY_STATUS(atomic_write_file(file, dump_json(record)));
  if (added) prune();
  return {};
}

// The runs whose words were kept longest ago go first once there are more than the store keeps.
void StepWords::prune() {
  // Runs with the write mutex held by keep. Files of all accounts count together, and age is the
  // file's write time, not keptAt, so each replacement makes a run young again.
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (const auto& e : fs::directory_iterator(dir_, ec))
    if (e.path().extension() == ".json") files.emplace_back(e.last_write_time(ec), e.path());
  if (files.size() <= max_runs_) return;
  std::sort(files.begin(), files.end());
  // Leaves the newest max_runs_ files: with 258 files and a limit of 256, indexes 0 and 1 go.
  for (std::size_t i = 0; i + max_runs_ < files.size(); ++i) fs::remove(files[i].second, ec);
}

Result<Json> StepWords::read(std::string_view account, const std::vector<std::string>& run_ids) const {
  // Too many ids fail the whole call, while a bad id or a run without usable words is just left
  // out of the answer.
  if (run_ids.size() > kMaxRunsRead) return fail("Слишком много задач в одном запросе слов шага");
  Json out = Json::object();
  for (const auto& run_id : run_ids) {
    if (!valid_id(run_id)) continue;
    auto text = read_file(file_of(account, run_id));
    if (!text) continue;
    auto record = parse_json(*text);
    // a record that is not this run's (or is damaged) is no words of it
    if (!record || !record->is_object() || record->value("accountId", "") != account || record->value("runId", "") != run_id)
      continue;
    auto parts = checked_parts(record->value("parts", Json::array()));
    if (!parts || parts->empty()) continue;
    out[run_id] = {{"workId", record->value("workId", "")}, {"parts", *parts}};
  }
  return out;
}

}  // namespace velquin::step_streams
