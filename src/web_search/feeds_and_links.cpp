/*
 * Turns a fetched page into JSON records for further search candidates. discover_from_page reads
 * one SourceHead and, depending on the filters, takes three paths: dated items when the body is
 * itself a feed, download links when file types were asked for, and feed addresses advertised in
 * link tags. The parsing cuts the text at fixed markers instead of building a document tree, so
 * broken markup costs single pieces and not the page. A piece that lacks something required gives
 * an empty optional and is dropped without an error.
 */
#include "web_search/web_search.h"

namespace velquin::web_search {
namespace {

constexpr std::size_t kMaxFeedItems = 80;
constexpr std::size_t kMaxAnchors = 500;

// The pieces after each occurrence of `marker`, the text before the first one left out.
std::vector<std::string_view> pieces_after(std::string_view text, std::string_view marker) {
  // The pieces are views into `text`, so the caller must keep that string alive while it uses
  // them. Cutting "a<b<c" at "<" gives "b" and "c".
  std::vector<std::string_view> out;
  std::size_t at = text.find(marker);
  while (at != std::string_view::npos) {
    std::size_t start = at + marker.size();
    std::size_t next = text.find(marker, start);
    out.push_back(text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    at = next;
  }
  return out;
}

std::string one_line(std::string_view fragment, std::size_t max_chars) {
  // Markup is removed before the cut, so tags do not use up the character limit.
  return utf8_prefix(agent_tools::html_fragment_to_text(fragment), max_chars);
}

}  // namespace

// Returns the inner text of the first matching element, or nothing when the opening tag, its '>'
// or the closing tag is absent. Attributes are skipped by going to the '>': `<title
// type="text">News</title>` gives "News". A self-closing `<link href="..."/>` without a later
// closing tag gives nothing, which is what sends parse_feed_items to its href search.
std::optional<std::string> feed_element_text(std::string_view item, std::string_view name) {
  std::size_t open = item.find("<" + std::string(name));
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t gt = item.find('>', open);
  if (gt == std::string_view::npos) return std::nullopt;
  std::size_t close = item.find("</" + std::string(name) + ">", gt + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string text = trim_unicode(item.substr(gt + 1, close - gt - 1));
  std::string_view v = text;
  while (v.starts_with("<![CDATA[")) v.remove_prefix(9);
  while (v.ends_with("]]>")) v.remove_suffix(3);
  // `v` points into the local `text`, so the result has to be a copy.
  return std::string(v);
}

std::optional<Json> parse_feed_items(std::string_view item, const url::Url& base, std::string_view feed_address) {
  std::optional<std::string> link = feed_element_text(item, "link");
  // A link element with text is used first. Otherwise the loop looks at the tags one by one and
  // takes the first link tag that has an href, the form Atom feeds use.
  if (!link || link->empty()) {
    link.reset();
    std::size_t at = 0;
    while ((at = item.find('<', at)) != std::string_view::npos) {
      ++at;
      // Without a further '<' the length wraps to a huge count, which substr limits to the end of
      // the item.
      std::string_view piece = item.substr(at, item.find('<', at) - at);
      std::string_view inside = piece.substr(0, piece.find('>'));
      if (!inside.starts_with("link ")) continue;
      if (auto href = agent_tools::tag_attribute_value(inside, "href")) {
        link = *href;
        break;
      }
    }
  }
  if (!link) return std::nullopt;
  auto address = agent_tools::resolve_link_href(base, *link);
  if (!address) return std::nullopt;
  // The date fields are tried in this order and the first one present decides: if its text does
  // not parse, the later ones are not consulted. An item without a usable date is dropped, even
  // when the query has no date filter.
  std::optional<std::string> date_text = feed_element_text(item, "pubDate");
  if (!date_text) date_text = feed_element_text(item, "published");
  if (!date_text) date_text = feed_element_text(item, "updated");
  if (!date_text) return std::nullopt;
  auto date = parse_evidence_date(*date_text);
  if (!date) return std::nullopt;
  std::optional<std::string> description = feed_element_text(item, "description");
  if (!description) description = feed_element_text(item, "summary");
  Json record = Json::object();
  record["url"] = *address;
  record["title"] = one_line(feed_element_text(item, "title").value_or(""), 300);
  record["snippet"] = one_line(description.value_or(""), 1000);
  // Stored as YYYY-MM-DD text, which keep_dated_feed_items reads back to compare with the bounds.
  record["matchedDate"] = calendar_date_text(*date);
  record["dateSource"] = "feed";
  record["dateEvidenceUrl"] = feed_address;
  record["discoveredFrom"] = feed_address;
  return record;
}

// `tag` is the text between '<' and '>', so it begins with the tag name. The type has to equal one
// of the two feed types exactly.
std::optional<Json> discover_site_feeds(std::string_view tag, const url::Url& base) {
  if (!tag.starts_with("link ")) return std::nullopt;
  auto type = agent_tools::tag_attribute_value(tag, "type");
  if (!type || (*type != "application/rss+xml" && *type != "application/atom+xml")) return std::nullopt;
  auto href = agent_tools::tag_attribute_value(tag, "href");
  if (!href) return std::nullopt;
  auto address = agent_tools::resolve_link_href(base, *href);
  if (!address) return std::nullopt;
  return Json{{"url", *address}, {"title", "Feed"}, {"feedDiscovery", true}};
}

std::optional<Json> discover_download_links(std::string_view piece, const url::Url& base, const SearchFilters& filters,
                                            std::string_view page_address) {
  std::size_t gt = piece.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  auto href = agent_tools::tag_attribute_value(piece.substr(0, gt), "href");
  if (!href) return std::nullopt;
  auto address = agent_tools::resolve_link_href(base, *href);
  if (!address) return std::nullopt;
  // The title ends at the closing tag, or at the end of the piece when there is none. The piece
  // itself stops at the next "<a", so the title cannot run into a following link.
  std::string_view rest = piece.substr(gt + 1);
  std::string title = one_line(rest.substr(0, rest.find("</a>")), 300);
  // A link gets in on any of three grounds: it passes the filters, its address contains
  // "download", or its title names a wanted file type. The last two catch links such as
  // /download?id=7 whose address shows no extension.
  bool take = result_passes_filters(filters, *address, std::nullopt, "", "", true) ||
              to_lower_ascii(*address).find("download") != std::string::npos;
  if (!take) {
    std::string lower = lower_unicode(title);
    take = std::any_of(filters.filetypes.begin(), filters.filetypes.end(),
                       [&](const std::string& ft) { return lower.find(ft) != std::string::npos; });
  }
  if (!take) return std::nullopt;
  return Json{{"url", *address}, {"title", title}, {"discoveredFrom", page_address}};
}

// Wraps bare addresses as records with the feedDiscovery flag, which lets them through
// take_verification_batch without the filter check.
std::vector<Json> site_feed_discovery_result(const std::vector<std::string>& addresses) {
  std::vector<Json> out;
  for (const std::string& a : addresses) out.push_back(Json{{"url", a}, {"title", "Site feed discovery"}, {"feedDiscovery", true}});
  return out;
}

std::vector<Json> discover_from_page(const SourceHead& page, const SearchFilters& filters) {
  std::vector<Json> found;
  auto base = url::parse(page.final_url);
  if (!base) return found;
  // Feeds are worth reading only when the query limits dates or sites; without such a limit both
  // feed paths are skipped.
  const bool feeds = filters.after || filters.before || !filters.sites.empty();
  // Must outlive the views that pieces_after hands out below.
  const std::string text = lossy_utf8(page.body);

  if (feeds && (text.find("<rss") != std::string::npos || text.find("<feed") != std::string::npos)) {
    std::vector<Json> items;
    for (std::string_view marker : {std::string_view("<item"), std::string_view("<entry")}) {
      for (std::string_view piece : pieces_after(text, marker)) {
        // The limit counts parsed items, not pieces, and is shared by both markers. The break
        // leaves just the inner loop, but a full list stops the second marker at its first piece
        // too.
        if (items.size() >= kMaxFeedItems) break;
        if (auto item = parse_feed_items(piece, *base, page.final_url)) items.push_back(std::move(*item));
      }
    }
    for (Json& item : keep_dated_feed_items(std::move(items), filters)) found.push_back(std::move(item));
  }
  if (!filters.filetypes.empty()) {
    auto anchors = pieces_after(text, "<a");
    // Cut before the links are examined, so the work per page is bounded by pieces and not by
    // hits.
    if (anchors.size() > kMaxAnchors) anchors.resize(kMaxAnchors);
    for (std::string_view piece : anchors)
      if (auto link = discover_download_links(piece, *base, filters, page.final_url)) found.push_back(std::move(*link));
  }
  if (feeds) {
    for (std::string_view piece : pieces_after(text, "<")) {
      std::size_t gt = piece.find('>');
      if (gt == std::string_view::npos) continue;
      if (auto feed = discover_site_feeds(piece.substr(0, gt), *base)) found.push_back(std::move(*feed));
    }
  }
  return found;
}

}  // namespace velquin::web_search
