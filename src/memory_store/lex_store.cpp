/*
 * Keeps each lex record in the account's database as one project row plus an ordered log of event
 * rows, and turns these back into a single JSON record on reading. Writes go through
 * write_lex_rows, which compares the new log with the stored one inside a transaction and normally
 * inserts only the events past it. A read that finds no project row falls back to a legacy JSON
 * file, imports it through the same write path and renames it.
 */
#include "memory_store/internal.h"

namespace velquin::memory_store {

namespace {

// Gives nullopt alike for a value that is not an object, a missing key and a member that is not a
// string, so callers can bind the result as SQL null without checking the shape first.
std::optional<std::string> string_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The column is text, so an id that is not a string is stored as its JSON text: 7 becomes "7" and
// reads back as a string.
std::optional<std::string> project_id_text(const Json& record) {
  auto it = record.find("projectId");
  if (it == record.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return dump_json(*it);
}

std::int64_t schema_value(const Json& record) {
  auto it = record.find("schema");
  if (it == record.end()) return 1;
  // Unsigned is tested first because is_number_integer also accepts unsigned numbers. One above
  // INT64_MAX has no signed form and falls back to 1, as a missing or non-integer schema does.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(INT64_MAX) ? 1 : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 1;
}

std::string views_text(const Json& record) {
  auto it = record.find("views");
  return it == record.end() ? std::string("{}") : dump_json(*it);
}

// The event_id column is not null, so an event without a string id is stored with an empty one.
std::string lex_event_id(const Json& event) { return string_member(event, "id").value_or(""); }

std::optional<std::string> source_key(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  auto it = event.find("source");
  if (it == event.end()) return std::nullopt;
  return string_member(*it, "key");
}

Status upsert_project(sqlite::Database& db, std::string_view key, const Json& record) {
  auto st = VQ_TRY(db.prepare(
      "insert into lex_project (record_id, project_id, schema, views, updated_at) values (?1, ?2, ?3, ?4, ?5) "
      "on conflict (record_id) do update set project_id = excluded.project_id, schema = excluded.schema, "
      "views = excluded.views, updated_at = excluded.updated_at"));
  std::string views = views_text(record);
  VQ_TRY_STATUS(st.bind_all(key));
  VQ_TRY_STATUS(st.bind(2, optional_text(project_id_text(record))));
  VQ_TRY_STATUS(st.bind(3, schema_value(record)));
  VQ_TRY_STATUS(st.bind(4, std::string_view(views)));
  VQ_TRY_STATUS(st.bind(5, optional_text(string_member(record, "updatedAt"))));
  return st.run();
}

// The order by position matters: callers compare this list element by element with the new log,
// and read_rows returns events in this order.
Result<std::vector<std::string>> stored_event_bodies(sqlite::Database& db, std::string_view key) {
  auto st = VQ_TRY(db.cached("select body from lex_event where record_id = ?1 order by position"));
  VQ_TRY_STATUS(st.bind_all(key));
  std::vector<std::string> out;
  while (VQ_TRY(st.step())) out.push_back(st.text(0));
  return out;
}

// Where the new rows start: after the stored events when they are exactly the start of the new
// log, else at 0 after deleting them, so the stored log is always the one written.
Result<std::size_t> event_start(sqlite::Database& db, std::string_view key, const std::vector<std::string>& bodies) {
  auto stored = VQ_TRY(stored_event_bodies(db, key));
  // With a, b stored and a, b, c given, this returns 2 and only c is inserted; with a, x given,
  // the stored rows are deleted and writing starts at 0. The size test must come first, since
  // std::equal would otherwise read past the end of bodies.
  if (stored.size() <= bodies.size() && std::equal(stored.begin(), stored.end(), bodies.begin())) return stored.size();
  auto st = VQ_TRY(db.prepare("delete from lex_event where record_id = ?1"));
  VQ_TRY_STATUS(st.bind_all(key));
  VQ_TRY_STATUS(st.run());
  return std::size_t{0};
}

// A writer that names the sequence it read appends only: the stored events must be the ones it
// read, else another writer came first and nothing is written.
Status check_expected(sqlite::Database& db, std::string_view key, const std::vector<std::string>& bodies,
                      std::uint64_t expected) {
  // Both tests are needed. If the writer read 2 events and 3 are now stored, the count differs; if
  // the count still matches but an event was replaced, the prefix comparison catches it.
  auto stored = VQ_TRY(stored_event_bodies(db, key));
  if (stored.size() != expected)
    return fail(fmt::format("lex_conflict: the record holds {} events, not the {} it was read with; nothing was written",
                            stored.size(), expected));
  if (stored.size() > bodies.size() || !std::equal(stored.begin(), stored.end(), bodies.begin()))
    return fail("lex_conflict: the new events do not continue the stored ones; nothing was written");
  return {};
}

Status insert_event(sqlite::Database& db, std::string_view key, std::size_t position, const Json& event,
                    const std::string& body) {
  auto st = VQ_TRY(db.cached(
      "insert into lex_event (record_id, position, event_id, event_time, recorded_time, source_key, body) "
      "values (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  std::string id = lex_event_id(event);
  VQ_TRY_STATUS(st.bind_all(key, static_cast<std::int64_t>(position), std::string_view(id)));
  VQ_TRY_STATUS(st.bind(4, optional_text(string_member(event, "eventTime"))));
  VQ_TRY_STATUS(st.bind(5, optional_text(string_member(event, "recordedTime"))));
  VQ_TRY_STATUS(st.bind(6, optional_text(source_key(event))));
  VQ_TRY_STATUS(st.bind(7, std::string_view(body)));
  return st.run();
}

Result<Json> read_rows(sqlite::Database& db, std::string_view key) {
  Json record;
  {
    auto st = VQ_TRY(db.prepare("select project_id, schema, views, updated_at from lex_project where record_id = ?1"));
    VQ_TRY_STATUS(st.bind_all(key));
    // A null result means that no project row exists, which lex_record_read takes as the cue to
    // look for a legacy file. A record without events still returns an object, with an empty
    // array.
    if (!VQ_TRY(st.step())) return Json(nullptr);
    auto project = st.opt_text(0);
    auto views = st.opt_text(2);
    auto updated = st.opt_text(3);
    // Views that are null or do not parse become an empty object, so damaged views do not fail the
    // whole read.
    auto parsed_views = views ? parse_json(*views) : Result<Json>(fail(""));
    record = Json{{"id", key},
                  {"projectId", project ? Json(*project) : Json(nullptr)},
                  {"schema", st.is_null(1) ? 1 : st.int64(1)},
                  {"views", parsed_views ? *parsed_views : Json::object()},
                  {"updatedAt", updated ? Json(*updated) : Json(nullptr)}};
  }
  Json events = Json::array();
  for (const auto& body : VQ_TRY(stored_event_bodies(db, key)))
    if (auto e = parse_json(body)) events.push_back(std::move(*e));
  record["events"] = std::move(events);
  return record;
}

// A legacy file belongs to the requested record unless it names another id.
bool legacy_file_matches(const Json& value, std::string_view trimmed_id) {
  auto id = string_member(value, "id");
  return !id || trim_unicode(*id) == trimmed_id;
}

Result<Json> import_legacy_file(const StoreContext& ctx, std::string_view account, const fs::path& file,
                                std::string_view key) {
  auto bytes = read_file(file);
  // An unreadable file counts as no record and gives null, whereas one that reads but does not
  // parse returns an error.
  if (!bytes) return Json(nullptr);
  Json value = VQ_TRY(parse_json(*bytes));
  if (!legacy_file_matches(value, trim_unicode(key))) return Json(nullptr);
  VQ_TRY(with_memory_store(ctx, account, [&](sqlite::Database& db) -> Result<Json> {
    VQ_TRY_STATUS(write_lex_rows(db, value, key));
    return Json(true);
  }));
  // The rename comes after the rows are written, so a failed import leaves the file in place for
  // the next read. Its own error is ignored: the stored row is found first from then on, and the
  // file is not consulted again.
  std::error_code ec;
  fs::rename(file, fs::path(file.string() + ".moved"), ec);
  return value;
}

}  // namespace

Status write_lex_rows(sqlite::Database& db, const Json& record, std::string_view key,
                      std::optional<std::uint64_t> expected_sequence) {
  std::vector<Json> events;
  // A missing or non-array "events" counts as an empty log. Without an expected sequence, writing
  // such a record therefore deletes the stored events.
  if (record.is_object())
    if (auto it = record.find("events"); it != record.end() && it->is_array()) events.assign(it->begin(), it->end());
  std::vector<std::string> bodies;
  bodies.reserve(events.size());
  // Events are compared as serialized text, so a change in what dump_json produces would make an
  // unchanged log look different: it would be rewritten whole, or refused when a sequence is
  // expected.
  for (const auto& e : events) bodies.push_back(dump_json(e));
  auto tx = VQ_TRY(sqlite::Transaction::begin(db));
  // The check runs within the transaction and before the first change, so a conflict returns with
  // neither the project row nor the events touched.
  if (expected_sequence) VQ_TRY_STATUS(check_expected(db, key, bodies, *expected_sequence));
  VQ_TRY_STATUS(upsert_project(db, key, record.is_object() ? record : Json::object()));
  for (std::size_t i = VQ_TRY(event_start(db, key, bodies)); i < events.size(); ++i)
    VQ_TRY_STATUS(insert_event(db, key, i, events[i], bodies[i]));
  return tx.commit();
}

Result<Json> lex_record_read(const StoreContext& ctx, std::string_view account, std::string_view id) {
  std::string trimmed = trim_unicode(id);
  // The limit counts bytes, not characters. The trimmed id serves this check and the legacy file
  // name, while the rows are looked up under the id as given.
  if (trimmed.empty() || trimmed.size() > 200) return fail("Record id is required");
  fs::path folder = VQ_TRY(account_store_dir(ctx, "lex", account));
  Json found = VQ_TRY(with_memory_reader(ctx, account, [&](sqlite::Database& db) { return read_rows(db, id); }));
  if (!found.is_null()) return found;
  // Earlier versions named the file by the mapped id alone.
  return import_legacy_file(ctx, account, folder / (sanitize_store_name(trimmed) + ".json"), id);
}

Result<Json> lex_record_write(const StoreContext& ctx, std::string_view account, const Json& record,
                              std::optional<std::uint64_t> expected_sequence) {
  auto id = string_member(record, "id");
  if (!id) return fail("Record id is required");
  std::string trimmed = trim_unicode(*id);
  if (trimmed.empty() || trimmed.size() > 200) return fail("Record id is required");
  VQ_TRY(with_memory_store(ctx, account, [&](sqlite::Database& db) -> Result<Json> {
    VQ_TRY_STATUS(write_lex_rows(db, record, *id, expected_sequence));
    return Json(true);
  }));
  return Json(true);
}

}  // namespace velquin::memory_store
