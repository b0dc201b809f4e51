/*
 * Keeps page records in memory for a short time, cuts their text into windows for reading by
 * offset, and builds the record for a PDF body. PageCache::put and get share entries_ under mu_
 * and drop expired entries before using it. paginate_page_text works on its own copy of a record,
 * so a cached one keeps its whole text for later offsets.
 */
#include "agent_tools/agent_tools.h"

namespace velquin::agent_tools {
namespace {

constexpr std::size_t kMaxEntries = 16;
constexpr std::size_t kMaxBytes = 8 * 1024 * 1024;
constexpr auto kLifetime = std::chrono::seconds(120);

constexpr std::string_view kChangedPage =
    "Страница изменилась после прошлого чтения. Откройте её с offset=0 без прежнего fingerprint.";

}  // namespace

PageCache::PageCache(Clock clock) : clock_(std::move(clock)) {}

// Takes no lock itself: get and put call it with mu_ held. Ages are cut to whole seconds, so an
// entry stored 119.9 seconds ago counts as 119 and stays.
void PageCache::drop_expired() {
  auto now = clock_();
  std::erase_if(entries_, [&](const Entry& e) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - e.stored) >= kLifetime;
  });
}

// Returns a copy and leaves age and position alone, so a record that is read often still expires
// and is evicted by when it was stored.
std::optional<Json> PageCache::get(const std::string& key) {
  std::lock_guard lock(mu_);
  drop_expired();
  for (const Entry& e : entries_)
    if (e.key == key) return e.record;
  return std::nullopt;
}

void PageCache::put(const std::string& key, Json record) {
  std::size_t size = dump_json(record).size();
  auto readable = record.find("readable");
  // A refused record leaves an older entry under the same key in place. The size bound also means
  // the new record fits once eviction has emptied the list.
  if (readable == record.end() || *readable != Json(true) || size > kMaxBytes) return;
  std::lock_guard lock(mu_);
  drop_expired();
  // Done before eviction, so the bytes of the replaced record do not push out other pages.
  std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
  auto total = [&] {
    std::size_t sum = 0;
    for (const Entry& e : entries_) sum += e.size;
    return sum;
  };
  while (!entries_.empty() && (entries_.size() >= kMaxEntries || total() + size > kMaxBytes)) entries_.pop_front();
  entries_.push_back({key, clock_(), std::move(record), size});
}

// Offsets count decoded characters, not bytes, and an undecodable byte counts as one. For "привет"
// with offset 2 and max_chars 3, begin is byte 4 and end byte 10, giving "иве", total 6, more true
// and next 5. The scan runs to the end of the text because the total is needed too.
TextSlice slice_page_text(std::string_view text, std::size_t offset, std::size_t max_chars) {
  constexpr auto npos = std::string_view::npos;
  std::size_t chars = 0, i = 0, begin = npos, end = npos;
  for (;;) {
    if (chars == offset && begin == npos) begin = i;
    if (chars == offset + max_chars && end == npos) end = i;
    if (i >= text.size()) break;
    char32_t cp = 0;
    std::size_t n = utf8_decode(text, i, cp);
    i += n ? n : 1;
    ++chars;
  }
  if (begin == npos) begin = text.size();
  if (end == npos) end = text.size();
  TextSlice out;
  out.total = chars;
  out.text = std::string(text.substr(begin, end - begin));
  std::size_t taken = chars > offset ? std::min(max_chars, chars - offset) : 0;
  out.more = chars > offset + taken;
  out.next = out.more ? offset + taken : 0;
  return out;
}

Result<Json> paginate_page_text(Json record, std::size_t max_chars, std::size_t offset,
                                const std::optional<std::string>& fingerprint, bool cached) {
  // An offset counts characters of the text read earlier, so a differing or missing fingerprint
  // fails rather than returning a window of another text.
  if (fingerprint) {
    auto stored = record.find("fingerprint");
    if (stored == record.end() || !stored->is_string() || stored->get<std::string>() != *fingerprint)
      return fail(std::string(kChangedPage));
  }
  auto text = record.find("text");
  std::string whole = text != record.end() && text->is_string() ? text->get<std::string>() : "";
  TextSlice slice = slice_page_text(whole, offset, max_chars);
  auto cut = record.find("bodyTruncated");
  bool body_cut = cut != record.end() && *cut == Json(true);
  record["text"] = slice.text;
  record["totalChars"] = slice.total;
  record["offset"] = offset;
  record["nextOffset"] = slice.more ? Json(slice.next) : Json(nullptr);
  // Also true for the last window: 10 characters read from offset 6 with max_chars 4 give a null
  // nextOffset, yet the first 6 are absent.
  record["truncated"] = slice.more || offset > 0 || body_cut;
  record["cached"] = cached;
  return record;
}

Json build_pdf_page_record(std::string_view final_url, int status, std::string_view body, bool truncated,
                           std::uint64_t offset) {
  Json record = {
      {"url", final_url},
      {"status", status},
      {"title", "source.pdf"},
      {"format", "pdf"},
      {"documentStatus", truncated ? "resource_limit" : "pending"},
      {"readable", false},
      {"text", truncated ? "PDF превышает ограничение загрузки 3 MiB или получен не полностью. Документ не разобран; "
                           "offset не восстановит недостающие байты."
                         : "PDF получен для изолированного чтения. Бинарные байты не являются прочитанным текстом."},
      {"truncated", truncated},
      {"bodyTruncated", truncated},
      {"offset", offset},
      {"nextOffset", nullptr},
      {"totalChars", 0},
      {"links", Json::array()},
  };
  // An incomplete body is not attached. In both cases readable is false, so PageCache::put refuses
  // the record.
  if (!truncated) {
    record["document"] = {
        {"kind", "document"}, {"name", "source.pdf"},          {"path", "source.pdf"},
        {"sourceId", "web"},  {"size", body.size()},           {"base64", base64_encode(body)},
        {"sha256", sha256_hex(body)},
    };
  }
  return record;
}

}  // namespace velquin::agent_tools
