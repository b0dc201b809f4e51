/*
 * Fetches the beginning of candidate pages and images and supplies the parsers that turn their
 * contents into evidence of type and date. inspect_sources_in_parallel starts a thread per
 * candidate; each runs inspect_source_thread, which calls fetch_source_head for the page and, if
 * needed, the image. Outcomes come back in candidate order, with a failure in the slot of a source
 * that could not be read. The MIME table, date parser and JSON-LD search keep no changing state
 * and do no fetching.
 */
#include <array>
#include <thread>

#include "loopback_http/loopback_http.h"
#include "web_search/web_search.h"

namespace velquin::web_search {
namespace {

// A header with a byte outside tab and printable ASCII is treated as missing, so later checks see
// an empty value rather than odd bytes.
std::string plain_header(const agent_tools::PageResponse& r, std::string_view name) {
  auto v = r.header(name);
  if (!v) return "";
  bool plain = std::all_of(v->begin(), v->end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
  return plain ? *v : "";
}

// Accepts an optional plus sign and then digits only. The limit is tested after each digit, so the
// 64-bit total cannot overflow: 4294967295 passes and 4294967296 is refused.
std::optional<std::uint32_t> parse_u32_digits(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// Splits on Unicode whitespace, and runs of it give no empty words. The words are views into text,
// so text must outlive them.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_decode(text, i, cp);
    bool space = n && is_unicode_space(cp);
    // A byte that does not decode counts as a one-byte part of a word, which also keeps the loop
    // moving forward.
    if (!n) n = 1;
    if (space) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// Depth-first search for the first usable date. Arrays are tried in order, and an object's @graph
// comes before the object itself. Only an object whose @type is an article kind may supply the
// date; other nested members are not searched. The depth limit bounds the recursion on deeply
// nested input.
std::optional<CalendarDate> json_ld_date_at(const Json& value, std::string_view key, std::size_t depth) {
  if (depth > kMaxJsonDepth) return std::nullopt;
  if (value.is_array()) {
    for (const Json& el : value)
      if (auto d = json_ld_date_at(el, key, depth + 1)) return d;
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  if (auto graph = value.find("@graph"); graph != value.end())
    if (auto d = json_ld_date_at(*graph, key, depth + 1)) return d;
  auto type = value.find("@type");
  if (type == value.end()) return std::nullopt;
  bool article = false;
  if (type->is_string()) article = is_article_schema_type(type->get<std::string>());
  // JSON-LD allows several types on one object, and one article type among them is enough.
  if (type->is_array())
    for (const Json& t : *type)
      if (t.is_string() && is_article_schema_type(t.get<std::string>())) article = true;
  if (!article) return std::nullopt;
  auto member = value.find(key);
  if (member == value.end() || !member->is_string()) return std::nullopt;
  return parse_evidence_date(member->get<std::string>());
}

}  // namespace

// Matches the whole string exactly, so callers pass a lower-case type without parameters. An empty
// list means the type is unknown, which type_matches treats differently from a known type with
// other extensions.
std::vector<std::string> mime_to_extensions(std::string_view mime) {
  static const std::vector<std::pair<std::string_view, std::vector<std::string>>> kTable{
      {"text/csv", {"csv"}},
      {"text/xml", {"xml"}},
      {"text/rtf", {"rtf"}},
      {"text/html", {"html", "htm", "xhtml"}},
      {"text/plain", {"txt", "md", "log"}},
      {"image/png", {"png"}},
      {"image/gif", {"gif"}},
      {"image/jpeg", {"jpg", "jpeg"}},
      {"image/webp", {"webp"}},
      {"image/svg+xml", {"svg"}},
      {"video/mp4", {"mp4"}},
      {"video/webm", {"webm"}},
      {"audio/mpeg", {"mp3"}},
      {"application/pdf", {"pdf"}},
      {"application/xml", {"xml"}},
      {"application/zip", {"zip"}},
      {"application/x-zip-compressed", {"zip"}},
      {"application/rtf", {"rtf"}},
      {"application/json", {"json"}},
      {"application/gzip", {"gz", "tar.gz"}},
      {"application/x-gzip", {"gz", "tar.gz"}},
      {"application/x-tar", {"tar"}},
      {"application/x-7z-compressed", {"7z"}},
      {"application/msword", {"doc"}},
      {"application/vnd.ms-excel", {"xls"}},
      {"application/vnd.ms-powerpoint", {"ppt"}},
      {"application/xhtml+xml", {"html", "htm", "xhtml"}},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", {"docx"}},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {"xlsx"}},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", {"pptx"}},
  };
  for (auto& [type, exts] : kTable)
    if (type == mime) return exts;
  return {};
}

// Reads two forms: a leading YYYY-MM-DD, and day, month name and year as in HTTP and feed dates.
// Time and zone are ignored, so 2024-03-05T23:30:00-08:00 gives 2024-03-05 with no shift to UTC.
std::optional<CalendarDate> parse_evidence_date(std::string_view text) {
  // The eleventh byte must not be a UTF-8 continuation byte, or the cut at ten would fall inside a
  // character.
  if (text.size() >= 10 && (text.size() == 10 || (static_cast<unsigned char>(text[10]) & 0xC0) != 0x80)) {
    std::string_view head = text.substr(0, 10);
    if (head.size() == 10 && head[4] == '-' && head[7] == '-')
      if (auto d = parse_calendar_date(head)) return *d;
  }
  auto words = words_of(text);
  std::size_t i = 0;
  // Skips a weekday. In "Tue, 05 Mar 2024 10:00:00 GMT" the first word ends with a comma, so the
  // day is word 1, the month word 2 and the year word 3; "5 Mar 2024" starts at word 0.
  if (!words.empty() && words[0].ends_with(",")) i = 1;
  if (words.size() < i + 3) return std::nullopt;
  auto day = parse_u32_digits(words[i]);
  auto year = parse_u32_digits(words[i + 2]);
  if (!day || !year || words[i + 1].size() != 3) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string month = to_lower_ascii(words[i + 1]);
  auto it = std::find(kMonths.begin(), kMonths.end(), month);
  if (it == kMonths.end()) return std::nullopt;
  // The month's index plus one is its number: mar is at index 2 and gives 03. Going through the
  // text form leaves the check of day and year to parse_calendar_date.
  auto parsed = parse_calendar_date(fmt::format("{:04}-{:02}-{:02}", *year, (it - kMonths.begin()) + 1, *day));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Compares the part after the last slash, so both NewsArticle and a full schema.org address ending
// in /NewsArticle match. Case matters.
bool is_article_schema_type(std::string_view type) {
  std::size_t slash = type.rfind('/');
  std::string_view last = slash == std::string_view::npos ? type : type.substr(slash + 1);
  static constexpr std::array<std::string_view, 7> kTypes{"Article", "NewsArticle", "BlogPosting", "TechArticle",
                                                          "ScholarlyArticle", "Report", "WebPage"};
  return std::find(kTypes.begin(), kTypes.end(), last) != kTypes.end();
}

std::optional<CalendarDate> json_ld_date(const Json& value, std::string_view key) { return json_ld_date_at(value, key, 0); }

Result<SourceHead> fetch_source_head(const SearchSettings& settings, std::string_view address) {
  url::Url u = VQ_TRY(url::parse(address));
  agent_tools::FetchRequest request{std::move(u)};
  // Both ends of a byte range are included, so this asks for 524288 bytes, the same as
  // kSourceHeadBytes; change the two together.
  request.headers.push_back({"Range", "bytes=0-524287"});
  request.budget = settings.timings.source_budget;
  auto response = VQ_TRY(agent_tools::fetch_page_bytes(std::move(request), settings.policy));
  int status = response.status();
  if (status < 200 || status > 299) {
    std::string_view phrase = loopback_http::reason_phrase(status);
    return fail(fmt::format("HTTP {} {}", status, phrase.empty() ? "<unknown status code>" : phrase));
  }
  SourceHead head;
  // The address of the response, not the requested one, because later filters and evidence refer
  // to where the content came from.
  head.final_url = response.url().href();
  head.content_type = plain_header(response, "content-type");
  head.content_disposition = plain_header(response, "content-disposition");
  head.last_modified = plain_header(response, "last-modified");
  // The size is given again here because a server may ignore Range and answer 200 with the whole
  // file.
  head.body = VQ_TRY(response.read_body(kSourceHeadBytes)).bytes;
  return head;
}

Result<SourceInspection> inspect_source_thread(const SearchSettings& settings, const Json& candidate,
                                               const SearchFilters& filters) {
  SourceInspection inspection;
  inspection.page = VQ_TRY(fetch_source_head(settings, record_text(candidate, "url")));
  // The image is fetched only when a file type must be proved, as the date check reads the page
  // alone. If this fetch fails, the whole inspection fails.
  if (!filters.filetypes.empty() && candidate.is_object() && candidate.contains("image") &&
      candidate["image"].is_string())
    inspection.image = VQ_TRY(fetch_source_head(settings, candidate["image"].get<std::string>()));
  return inspection;
}

std::vector<Result<SourceInspection>> inspect_sources_in_parallel(const SearchSettings& settings,
                                                                  const std::vector<Json>& candidates,
                                                                  const SearchFilters& filters) {
  const Result<SourceInspection> failed = fail("source inspection failed");
  // Each slot starts as a failure, so a candidate whose thread never starts still has a valid
  // outcome.
  std::vector<Result<SourceInspection>> outcomes(candidates.size(), failed);
  std::vector<std::thread> threads;
  // Reserving first means the vector need not grow while threads run. An exception from growing
  // would destroy joinable threads, which ends the program.
  threads.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    try {
      // i is captured by value because the loop changes it. The references stay valid since every
      // thread is joined before the return, and each thread writes only its own slot, so no lock
      // is needed.
      threads.emplace_back([&, i] {
        try {
          outcomes[i] = inspect_source_thread(settings, candidates[i], filters);
        } catch (...) {
          outcomes[i] = fail("source inspection failed");
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: this candidate keeps the failure outcome.
      threads.emplace_back();
    }
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  return outcomes;
}

}  // namespace velquin::web_search
