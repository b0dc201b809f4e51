/*
 * Turns search candidates into results whose sources have been fetched and checked.
 * verify_search_results works in passes: it takes a batch from the queue, inspects it in small
 * parallel chunks, keeps what verify_source accepts and queues the links found on the fetched
 * pages for the next pass. It stops when enough results are verified, the source limit is reached,
 * the passes run out or no batch is left.
 */
#include "web_search/web_search.h"

namespace velquin::web_search {
namespace {

constexpr std::size_t kMaxSources = 16;
constexpr std::size_t kBatchSize = 8;
constexpr std::size_t kChunkSize = 4;
constexpr std::size_t kMaxPasses = 3;

bool has_image(const Json& entry) { return entry.is_object() && entry.contains("image") && entry["image"].is_string(); }

bool is_feed_discovery(const Json& entry) {
  return entry.is_object() && entry.contains("feedDiscovery") && entry["feedDiscovery"].is_boolean() &&
         entry["feedDiscovery"].get<bool>();
}

// Only the first two sites are used. Host example.com with path /blog gives the https address of
// /blog/ on that host.
std::vector<std::string> site_feed_addresses(const SearchFilters& filters) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < filters.sites.size() && i < 2; ++i)
    out.push_back("https://" + filters.sites[i].host + filters.sites[i].path + "/");
  return out;
}

// Needed after fetching, because different candidates can redirect to one final address. Images
// are told apart by image address, and the earliest record of each key stays.
void dedupe_verified_results(std::vector<Json>& verified) {
  SeenSet keys;
  std::erase_if(verified, [&](const Json& e) {
    std::string key = has_image(e) ? e["image"].get<std::string>() : record_text(e, "url");
    return !keys.insert(key).second;
  });
}

}  // namespace

VerificationOutcome verify_search_results(const SearchSettings& settings, const SearchFilters& filters,
                                          std::vector<Json> candidates, std::size_t wanted) {
  VerificationOutcome outcome;
  const bool image_search = std::any_of(candidates.begin(), candidates.end(), has_image);
  std::vector<Json> queue = std::move(candidates);
  if (!image_search) {
    auto sites = site_feed_discovery_result(site_feed_addresses(filters));
    // Site addresses go in front so that they are offered for the first batch before the ordinary
    // candidates.
    queue.insert(queue.begin(), sites.begin(), sites.end());
  }
  SeenSet seen;
  std::vector<Json> verified;
  for (std::size_t passes = 0; passes < kMaxPasses;) {
    // With 12 sources checked, the next batch is at most 4. The inner min keeps the unsigned
    // subtraction from wrapping below zero.
    std::size_t size = std::min(kBatchSize, kMaxSources - std::min(kMaxSources, outcome.sources_checked));
    // The queue is emptied here, and records the batch leaves out are not put back; later passes
    // see only what discover_from_page adds.
    auto batch = take_verification_batch(std::exchange(queue, {}), filters, seen, size);
    if (batch.empty()) break;
    ++passes;
    bool enough = false;
    for (std::size_t start = 0; start < batch.size() && !enough; start += kChunkSize) {
      std::vector<Json> chunk(batch.begin() + static_cast<std::ptrdiff_t>(start),
                              batch.begin() + static_cast<std::ptrdiff_t>(std::min(batch.size(), start + kChunkSize)));
      auto inspected = inspect_sources_in_parallel(settings, chunk, filters);
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        // Failed fetches count too, so the limit bounds the work done and not just the successes.
        ++outcome.sources_checked;
        if (!inspected[i]) continue;
        // Feed discovery entries are fetched only for the links they lead to and are never results
        // themselves.
        if (!is_feed_discovery(chunk[i]))
          if (auto kept = verify_source(filters, chunk[i], *inspected[i])) {
            kept->erase("feedDiscovery");
            verified.push_back(std::move(*kept));
          }
        if (!image_search)
          for (Json& found : discover_from_page(inspected[i]->page, filters)) queue.push_back(std::move(found));
      }
      enough = verified.size() >= wanted;
    }
    if (verified.size() >= wanted || outcome.sources_checked > 15) break;
  }
  dedupe_verified_results(verified);
  // A chunk is processed to its end even once enough results are found, so there can be more than
  // wanted.
  if (verified.size() > wanted) verified.resize(wanted);
  outcome.results = std::move(verified);
  return outcome;
}

}  // namespace velquin::web_search
