/*
 * Selects which JSON result records go on, by filters, image size, query words or dates. The
 * selecting functions are thin wrappers around run_pass, which applies a test, drops repeats
 * through an optional SeenSet and stops at an optional limit. Records are taken by value and moved
 * into the output, so input order is kept. A SeenSet passed in by the caller carries its memory
 * from one call to the next.
 */
#include "web_search/web_search.h"

namespace velquin::web_search {
namespace {

// Keeps "absent or not a string" apart from an empty string. Callers use the difference to fall
// back to another field, which record_text hides by returning "".
std::optional<std::string> optional_text(const Json& record, std::string_view key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A non-negative integer written as one: 1920.0 is not 1920 here.
bool whole_number_equals(const Json& record, std::string_view key, std::uint32_t wanted) {
  if (!record.is_object()) return false;
  auto it = record.find(key);
  if (it == record.end()) return false;
  // Unsigned values are tested first because the library also reports them as integers. The signed
  // branch compares in 64 bits, so a negative number cannot equal a wanted size.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == wanted;
  if (it->is_number_integer()) return it->get<std::int64_t>() == static_cast<std::int64_t>(wanted);
  return false;
}

bool is_feed_discovery(const Json& record) {
  if (!record.is_object()) return false;
  auto it = record.find("feedDiscovery");
  // Only a JSON true counts; the text "true" or the number 1 does not.
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// `limit` empty means no limit and `seen` null means no duplicate check; in that case `key` is not
// called, so callers may pass a dummy.
template <class Test, class Key>
std::vector<Json> run_pass(std::vector<Json>& records, std::optional<std::size_t> limit, SeenSet* seen, Test test,
                           Key key) {
  std::vector<Json> kept;
  // Returns before any key is recorded, because the limit is otherwise tested only after a record
  // was added.
  if (limit && *limit == 0) return kept;
  for (Json& record : records) {
    if (!test(record)) continue;
    // Runs after the test, so a rejected record does not use up its key and a later one with the
    // same key can still be kept.
    if (seen && !seen->insert(key(record)).second) continue;
    kept.push_back(std::move(record));
    if (limit && kept.size() >= *limit) break;
  }
  return kept;
}

}  // namespace

std::string record_text(const Json& record, std::string_view key) { return optional_text(record, key).value_or(""); }

// Width and height must both be whole numbers equal to the wanted ones. Duplicates are judged by
// image address, so one page may supply several images.
std::vector<Json> keep_exact_size_images(std::vector<Json> records, std::uint32_t width, std::uint32_t height,
                                         const SearchFilters& filters, SeenSet& seen, std::size_t n) {
  return run_pass(
      records, n, &seen,
      [&](const Json& r) {
        return whole_number_equals(r, "width", width) && whole_number_equals(r, "height", height) &&
               result_passes_filters(filters, record_text(r, "url"), optional_text(r, "image"), record_text(r, "title"),
                                     record_text(r, "snippet"), true);
      },
      [](const Json& r) { return record_text(r, "image"); });
}

// Chooses candidates before their pages are read, so the file type is not checked yet. Feed
// discovery records skip the filters altogether, since they are places to look in and not results.
// The duplicate key is the image address if there is one, otherwise the page address.
std::vector<Json> take_verification_batch(std::vector<Json> records, const SearchFilters& filters, SeenSet& seen,
                                          std::size_t n) {
  return run_pass(
      records, n, &seen,
      [&](const Json& r) {
        return is_feed_discovery(r) || result_passes_filters(filters, record_text(r, "url"), std::nullopt,
                                                             record_text(r, "title"), record_text(r, "snippet"), false);
      },
      [](const Json& r) { return optional_text(r, "image").value_or(record_text(r, "url")); });
}

// Unlike take_verification_batch, this checks the file type too and makes no exception for feed
// discovery records.
std::vector<Json> keep_filtered_unique_results(std::vector<Json> records, const SearchFilters& filters, SeenSet& seen,
                                               std::size_t n) {
  return run_pass(
      records, n, &seen,
      [&](const Json& r) {
        return result_passes_filters(filters, record_text(r, "url"), std::nullopt, record_text(r, "title"),
                                     record_text(r, "snippet"), true);
      },
      [](const Json& r) { return record_text(r, "url"); });
}

std::vector<Json> keep_query_matches(std::vector<Json> records, const SearchFilters& filters) {
  return run_pass(
      records, std::nullopt, nullptr,
      [&](const Json& r) {
        return result_matches_query(filters, record_text(r, "url"), record_text(r, "title"), record_text(r, "snippet"));
      },
      [](const Json&) { return std::string(); });
}

std::vector<Json> keep_dated_feed_items(std::vector<Json> records, const SearchFilters& filters) {
  return run_pass(
      records, std::nullopt, nullptr,
      [&](const Json& r) {
        if (filters.after || filters.before) {
          auto text = optional_text(r, "matchedDate");
          auto date = text ? parse_evidence_date(*text) : std::nullopt;
          if (!date) return false;
          // Both comparisons are strict, matching the exclusive bounds: with after:2024-05-01 an
          // item dated 2024-05-01 is dropped and one dated 05-02 stays. When a bound is set, a
          // record without a readable date is dropped.
          if (filters.after && !(*date > *filters.after)) return false;
          if (filters.before && !(*date < *filters.before)) return false;
        }
        // One matching term is enough here, whatever the query length, while keep_query_matches
        // asks for two in longer queries.
        return count_query_term_matches(filters, record_text(r, "url"), record_text(r, "title"),
                                        record_text(r, "snippet")) >= 1;
      },
      [](const Json&) { return std::string(); });
}

std::vector<Json> collect_page_results(const SearchFilters& filters, std::vector<Json> raw, std::size_t count) {
  // A fresh set, so duplicates are removed within this call only.
  SeenSet seen;
  return keep_filtered_unique_results(std::move(raw), filters, seen, count);
}

void dedupe_results_by_url(std::vector<Json>& results) {
  SeenSet seen;
  // The first record with a given address stays and later ones go, which keeps the order. Records
  // without an address share the empty key.
  std::erase_if(results, [&](const Json& r) { return !seen.insert(record_text(r, "url")).second; });
}

}  // namespace velquin::web_search
