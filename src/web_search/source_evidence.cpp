/*
 * Decides whether a fetched source satisfies a search's filters and writes the proof into its
 * result record. verify_source runs the general filters against the address the fetch ended at,
 * then check_source_type if file types were asked for, then check_source_date if a date bound is
 * set; failing one step drops the record. The type check weighs the Content-Type header, the start
 * of the body and the file name. The date check reads the page's tags, its JSON-LD, a date already
 * taken from a feed and the Last-Modified header.
 */
#include <array>

#include "web_search/web_search.h"

namespace velquin::web_search {
namespace {

// Both key lists are lower case because a tag's key is lowercased before the lookup, so
// datePublished in a page matches datepublished here.
constexpr std::array<std::string_view, 7> kPublishedKeys{"date", "pubdate", "datepublished", "dc.date.issued",
                                                         "publication_date", "article:published_time",
                                                         "citation_publication_date"};
constexpr std::array<std::string_view, 4> kModifiedKeys{"datemodified", "last-modified", "dc.date.modified",
                                                        "article:modified_time"};
// Labels too broad to settle a format. When no earlier rule in type_matches has decided, the file
// name does, unless the wanted extension is in kNonText, which is refused outright.
constexpr std::array<std::string_view, 4> kGenericText{"text/xml", "application/xml", "text/plain", "application/json"};
constexpr std::array<std::string_view, 19> kNonText{"gz",   "7z",  "pdf",  "doc",  "xls",  "ppt",  "zip",
                                                    "png",  "jpg", "gif",  "mp4",  "mp3",  "docx", "xlsx",
                                                    "pptx", "jpeg", "webp", "webm", "tar.gz"};
// These formats are zip archives inside, so application/zip can be a true label for them, but the
// file name must then say which one it is.
constexpr std::array<std::string_view, 6> kOfficeContainers{"odt", "ods", "odp", "docx", "xlsx", "pptx"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string before_semicolon(std::string_view v) { return std::string(v.substr(0, v.find(';'))); }

// Looks for the extension in the final address, then in the filename parameter of
// Content-Disposition. With ft "pdf", the header attachment; filename="Report.PDF" matches, since
// quotes are stripped and the value is lowercased. ft itself is compared as given, so it must
// already be lower case.
bool name_test(const SourceHead& head, const std::string& ft) {
  if (auto u = url::parse(head.final_url); u && url_matches_filetype(*u, ft)) return true;
  std::string_view disposition = head.content_disposition;
  std::size_t start = 0;
  while (start <= disposition.size()) {
    std::size_t semi = disposition.find(';', start);
    std::string part = trim_unicode(disposition.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    std::size_t eq = part.find('=');
    if (eq != std::string::npos && to_lower_ascii(trim_unicode(std::string_view(part).substr(0, eq))) == "filename") {
      std::string value = trim_unicode(std::string_view(part).substr(eq + 1));
      std::string_view v = value;
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      if (lower_unicode(v).ends_with("." + ft)) return true;
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return false;
}

// The order of the rules matters: contradictions from the body come first, then the MIME table,
// then the subtype, and the file name only where the label leaves room for doubt. mime must be
// lower case and without parameters.
bool type_matches(const SourceHead& head, const std::string& mime, bool looks_html, const std::string& ft) {
  // An HTML body, such as an error or login page served at a document's address, cannot prove
  // another file type, whatever the header or name says.
  if (looks_html && ft != "htm" && ft != "html" && ft != "xhtml") return false;
  if (!looks_html && ft == "pdf" && !head.body.starts_with("%PDF-")) return false;
  auto extensions = mime_to_extensions(mime);
  bool likely = false;
  if (std::find(extensions.begin(), extensions.end(), ft) != extensions.end()) {
    // The label fits but is not exact enough: text/plain also covers md and log, and
    // application/gzip covers both gz and tar.gz. For these the name has to confirm, while txt and
    // gz pass at once.
    if (ft.find('.') != std::string::npos || (mime == "text/plain" && ft != "txt")) likely = true;
    else return true;
  }
  std::string_view subtype = mime;
  if (auto slash = subtype.rfind('/'); slash != std::string_view::npos) subtype.remove_prefix(slash + 1);
  while (subtype.starts_with("x-")) subtype.remove_prefix(2);
  // Covers types absent from the table: audio/x-wav is cut to wav and so proves ft "wav".
  if (subtype == ft) return true;
  if (one_of(kGenericText, mime)) return one_of(kNonText, ft) ? false : name_test(head, ft);
  if (likely || (mime == "application/zip" && one_of(kOfficeContainers, ft))) return name_test(head, ft);
  // A known type that maps to other extensions is a mismatch, and the name cannot overrule it.
  // Only a type the table lacks reaches the name test below.
  if (!extensions.empty()) return false;
  return name_test(head, ft);
}

// Judges the image's own response when the record has an image and it was fetched, otherwise the
// page's. The first wanted type that matches is recorded; on failure no type fields are written.
bool check_source_type(const SearchFilters& filters, Json& entry, const SourceInspection& inspection) {
  const bool image = entry.contains("image") && entry["image"].is_string();
  const SourceHead& head = image && inspection.image ? *inspection.image : inspection.page;
  std::string mime = to_lower_ascii(trim_unicode(before_semicolon(head.content_type)));
  // The 128-byte cut can split a UTF-8 character, hence the lossy conversion before trimming and
  // lowercasing.
  std::string prefix = to_lower_ascii(trim_unicode(lossy_utf8(std::string_view(head.body).substr(0, 128))));
  bool looks_html = mime == "text/html" || prefix.starts_with("<!doctype html") || prefix.starts_with("<html");
  for (const std::string& ft : filters.filetypes) {
    if (!type_matches(head, mime, looks_html, ft)) continue;
    entry["filetype"] = ft;
    entry["contentType"] = before_semicolon(head.content_type);
    entry["typeVerified"] = true;
    return true;
  }
  return false;
}

// Picks one date by rank and tests only that one. A page published 2023-05-01 and modified
// 2024-02-01 fails an after bound of 2023-12-31, because the published date outranks the modified
// one.
bool check_source_date(const SearchFilters& filters, Json& entry, const SourceInspection& inspection) {
  const SourceHead& page = inspection.page;
  const std::string text = lossy_utf8(page.body);
  std::optional<CalendarDate> feed_date;
  // Read now because matchedDate and dateSource are overwritten at the end once a date is
  // accepted.
  if (record_text(entry, "dateSource") == "feed" && entry.contains("matchedDate") && entry["matchedDate"].is_string())
    feed_date = parse_evidence_date(entry["matchedDate"].get<std::string>());

  std::optional<CalendarDate> published, modified;
  std::size_t at = 0;
  while ((at = text.find('<', at)) != std::string::npos) {
    ++at;
    std::size_t next = text.find('<', at);
    // Each piece runs from just after one < to the next, so a tag with no closing > before the
    // next tag is skipped instead of swallowing it.
    std::string_view piece = std::string_view(text).substr(at, next == std::string::npos ? std::string::npos : next - at);
    std::size_t gt = piece.find('>');
    if (gt == std::string_view::npos) continue;
    std::string_view inside = piece.substr(0, gt);
    std::size_t name_end = 0;
    while (name_end < inside.size() && inside[name_end] != ' ' && inside[name_end] != '\t' && inside[name_end] != '\n' &&
           inside[name_end] != '\r' && inside[name_end] != '\f')
      ++name_end;
    std::string name = to_lower_ascii(inside.substr(0, name_end));
    if (name != "meta" && name != "time") continue;
    auto key_value = agent_tools::tag_attribute_value(inside, "property");
    if (!key_value) key_value = agent_tools::tag_attribute_value(inside, "name");
    if (!key_value) key_value = agent_tools::tag_attribute_value(inside, "itemprop");
    std::string key = key_value ? lower_unicode(*key_value) : "";
    auto date_text = agent_tools::tag_attribute_value(inside, "content");
    if (!date_text) date_text = agent_tools::tag_attribute_value(inside, "datetime");
    if (!date_text) continue;
    auto date = parse_evidence_date(*date_text);
    if (!date) continue;
    // The first usable date of each kind wins; later tags cannot replace it.
    if (one_of(kPublishedKeys, key) && !published) published = date;
    if (one_of(kModifiedKeys, key) && !modified) modified = date;
  }

  // The pieces are views into text, which outlives the loop. Tags were read first, so JSON-LD only
  // fills in a date that they left unset.
  for (std::string_view piece : [&] {
         std::vector<std::string_view> out;
         std::size_t pos = text.find("<script");
         while (pos != std::string::npos) {
           std::size_t start = pos + 7;
           std::size_t next = text.find("<script", start);
           out.push_back(std::string_view(text).substr(start, next == std::string::npos ? std::string::npos : next - start));
           pos = next;
         }
         return out;
       }()) {
    std::size_t gt = piece.find('>');
    if (gt == std::string_view::npos) continue;
    auto type = agent_tools::tag_attribute_value(piece.substr(0, gt), "type");
    // 19 is the length of application/ld+json; the size test spares other scripts the lowercasing.
    if (!type || type->size() != 19 || to_lower_ascii(*type) != "application/ld+json") continue;
    std::string_view body = piece.substr(gt + 1);
    body = body.substr(0, body.find("</script>"));
    auto json = parse_json(body);
    if (!json) continue;
    if (!published) published = json_ld_date(*json, "datePublished");
    if (!modified) modified = json_ld_date(*json, "dateModified");
  }

  std::optional<CalendarDate> chosen;
  std::string source;
  if (published) chosen = published, source = "published";
  else if (modified) chosen = modified, source = "modified";
  else if (feed_date) chosen = feed_date, source = "feed";
  else if (!filters.after) {
    // A dynamic page sends its fetch time as Last-Modified, so that header alone never proves
    // a page is newer than a date.
    if (auto header = parse_evidence_date(page.last_modified)) chosen = header, source = "last-modified";
  }
  if (!chosen) return false;
  // Both bounds are exclusive: with after set to 2024-03-05, that day fails and 2024-03-06 passes.
  if (filters.after && !(*chosen > *filters.after)) return false;
  if (filters.before && !(*chosen < *filters.before)) return false;
  entry["matchedDate"] = calendar_date_text(*chosen);
  entry["dateSource"] = source;
  entry["dateVerified"] = true;
  // A feed date was proved by the feed, so its recorded address stays as evidence; for other
  // sources the evidence is the page itself.
  bool keep_feed_evidence = source == "feed" && entry.contains("dateEvidenceUrl") && !entry["dateEvidenceUrl"].is_null();
  if (!keep_feed_evidence) entry["dateEvidenceUrl"] = page.final_url;
  return true;
}

}  // namespace

// Takes the record by value, so a rejected candidate leaves the caller's copy unchanged.
std::optional<Json> verify_source(const SearchFilters& filters, Json entry, const SourceInspection& inspection) {
  if (!entry.is_object()) return std::nullopt;
  // Filters are applied to the final address because a redirect may have left the wanted site. The
  // last argument turns off the file type check here, as check_source_type decides that from the
  // response.
  if (!result_passes_filters(filters, inspection.page.final_url, std::nullopt, record_text(entry, "title"),
                             record_text(entry, "snippet"), false))
    return std::nullopt;
  entry["url"] = inspection.page.final_url;
  if (!filters.filetypes.empty() && !check_source_type(filters, entry, inspection)) return std::nullopt;
  if ((filters.after || filters.before) && !check_source_date(filters, entry, inspection)) return std::nullopt;
  return entry;
}

}  // namespace velquin::web_search
