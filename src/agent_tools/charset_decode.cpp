/*
 * Turns the raw bytes of a page into UTF-8. The encoding is settled in a fixed order: a byte order
 * mark, then the charset of the Content-Type header, then a meta tag near the start of the body,
 * then UTF-8. The label found is looked up in a table that gives a converter name, and the bytes
 * pass through UTF-16 on their way to UTF-8 unless they are UTF-8 already. Callers get no error:
 * an unknown label or a failed ICU conversion ends in a lossy UTF-8 reading. Nothing is kept
 * between calls.
 */
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>

#include "agent_tools/agent_tools.h"
#include "agent_tools/html_document.h"

namespace velquin::agent_tools {
namespace {

// How much of the body is parsed in the search for a meta tag. A declaration further in is not
// seen, and without a header charset such a page is read as UTF-8.
constexpr std::size_t kMetaScanBytes = 4096;

// One row of the label table. Labels must be written in lower case, because encoding_for_label
// lowers the page's label and then compares for exact equality.
struct Encoding {
  const char* icu;  // converter name; "replacement" and "x-user-defined" are decoded by hand
  std::initializer_list<const char*> labels;
};

// The label table of the Encoding Standard, with the ICU converter that decodes each encoding.
const Encoding kEncodings[] = {
    {"UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {"ibm866", {"866", "cp866", "csibm866", "ibm866"}},
    {"ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
                    "iso_8859-2:1987", "l2", "latin2"}},
    {"ISO-8859-3", {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
                    "iso_8859-3:1988", "l3", "latin3"}},
    {"ISO-8859-4", {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
                    "iso_8859-4:1988", "l4", "latin4"}},
    {"ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
                    "iso_8859-5", "iso_8859-5:1988"}},
    {"ISO-8859-6", {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
                    "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
                    "iso_8859-6", "iso_8859-6:1987"}},
    {"ISO-8859-7", {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
                    "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {"ISO-8859-8", {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
                    "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
    {"ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
    {"ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {"ISO-8859-16", {"iso-8859-16"}},
    {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"KOI8-U", {"koi8-ru", "koi8-u"}},
    {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
    {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
    {"windows-1252", {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
                      "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
                      "us-ascii", "windows-1252", "x-cp1252"}},
    {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
    {"windows-1254", {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
                      "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
    {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
    {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
    {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
    {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
    {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {"GB18030", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58",
                 "x-gbk"}},
    {"GB18030", {"gb18030"}},
    {"Big5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
    {"windows-31j", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
                     "x-sjis"}},
    {"windows-949", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
                     "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
    {"replacement", {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
    {"UTF-16BE", {"unicodefffe", "utf-16be"}},
    {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    {"x-user-defined", {"x-user-defined"}},
};

// The whitespace set that the Encoding Standard strips from labels. Unlike isspace it leaves out
// the vertical tab and does not depend on the locale.
bool label_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Maps a label to a converter name by a linear search, so " Latin1 " becomes "latin1" and yields
// "windows-1252". An empty or unknown label gives none, and the caller chooses the fallback.
std::optional<std::string> encoding_for_label(std::string_view label) {
  while (!label.empty() && label_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && label_space(label.back())) label.remove_suffix(1);
  std::string key = to_lower_ascii(label);
  for (const Encoding& e : kEncodings)
    for (const char* l : e.labels)
      if (key == l) return std::string(e.icu);
  return std::nullopt;
}

// Walks the ';'-separated parts of the header and returns the first charset value. For `text/html;
// charset="windows-1251"` the first part has no '=', the second splits at index 7, and the quotes
// come off to leave windows-1251. An empty value is returned as an empty string, which still
// counts as a label to the caller and so keeps the meta tag from being read.
std::optional<std::string> content_type_charset(std::string_view content_type) {
  std::size_t start = 0;
  while (start <= content_type.size()) {
    std::size_t end = content_type.find(';', start);
    if (end == std::string_view::npos) end = content_type.size();
    std::string part = trim(content_type.substr(start, end - start));
    auto eq = part.find('=');
    if (eq != std::string::npos && to_lower_ascii(std::string_view(part).substr(0, eq)) == "charset") {
      std::string value = trim(std::string_view(part).substr(eq + 1));
      // Quotes are stripped from each end separately, so a value with a quote on just one side is
      // still usable.
      std::size_t b = 0, e = value.size();
      while (b < e && (value[b] == '"' || value[b] == '\'')) ++b;
      while (e > b && (value[e - 1] == '"' || value[e - 1] == '\'')) --e;
      return value.substr(b, e - b);
    }
    // When no ';' is left, end equals the size, so this moves start past it and ends the loop.
    start = end + 1;
  }
  return std::nullopt;
}

// Lone surrogates become U+FFFD, so a damaged page still converts. An ICU failure gives an empty
// string.
std::string utf16_to_utf8(const std::u16string& s) {
  // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair takes four bytes for two
  // units. The spare byte leaves room for the terminator, which n does not count.
  std::string out(s.size() * 3 + 1, '\0');
  int32_t n = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n, reinterpret_cast<const UChar*>(s.data()),
                     static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Converts bytes with a name from the label table. Names that ICU should not handle are dealt with
// first, so a new special name belongs above the ucnv_open call.
std::string decode_with(const std::string& encoding, std::string_view bytes) {
  if (encoding == "UTF-8") return lossy_utf8(bytes);
  // The whole body collapses to a single U+FFFD whatever its length, and an empty body stays
  // empty. The Encoding Standard does this for encodings in which ASCII-looking bytes can hide
  // markup.
  if (encoding == "replacement") return bytes.empty() ? "" : "\xEF\xBF\xBD";
  if (encoding == "x-user-defined") {
    std::u16string s;
    for (char c : bytes) {
      auto b = static_cast<unsigned char>(c);
      // High bytes go to the private use area: 0x80 becomes U+F780 and 0xFF becomes U+F7FF. ASCII
      // is kept, so the tags remain readable.
      s.push_back(b < 0x80 ? char16_t(b) : char16_t(0xF780 + b - 0x80));
    }
    return utf16_to_utf8(s);
  }
  UErrorCode err = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(encoding.c_str(), &err);
  if (U_FAILURE(err) || !conv) return lossy_utf8(bytes);
  // Room for two units per byte plus a little slack. If a converter needed more, ICU would report
  // an overflow, and the failure check below would choose the lossy reading over a cut text.
  std::u16string out(bytes.size() * 2 + 16, u'\0');
  // ucnv_open can leave a warning code behind, so the status is cleared before it is used for the
  // conversion.
  err = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(conv, reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &err);
  // The converter is closed before the status is looked at, so the failure path releases it too.
  ucnv_close(conv);
  if (U_FAILURE(err)) return lossy_utf8(bytes);
  out.resize(static_cast<std::size_t>(n));
  return utf16_to_utf8(out);
}

// Reads the charset attribute of the first meta element that has one. The label is returned as
// written, and an unknown one does not make the search go on to a later meta.
std::optional<std::string> meta_charset(std::string_view body) {
  // The encoding is not known yet, so the head is read as lossy UTF-8. That is enough to find an
  // ASCII tag, and a character split by the cut merely turns into a replacement. The string must
  // stay alive while doc is in use, since the parse tree points into it.
  std::string head = lossy_utf8(body.substr(0, std::min(body.size(), kMetaScanBytes)));
  HtmlDocument doc(head);
  const GumboNode* meta = doc.first(Selector::parse("meta[charset]"));
  if (!meta) return std::nullopt;
  return HtmlDocument::attribute(meta, "charset");
}

}  // namespace

// Picks the encoding and decodes the body with it. A header charset wins over the page's own meta
// tag even when its label is unknown: `charset=foo` gives UTF-8 without a look at the meta.
std::string decode_html_bytes(std::string_view body, std::string_view content_type) {
  // A byte order mark outranks both declarations. It is cut off before decoding so that it does
  // not turn up as U+FEFF at the start of the text.
  if (body.starts_with("\xEF\xBB\xBF")) return decode_with("UTF-8", body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_with("UTF-16LE", body.substr(2));
  if (body.starts_with("\xFE\xFF")) return decode_with("UTF-16BE", body.substr(2));
  auto label = content_type_charset(content_type);
  if (!label) label = meta_charset(body);
  std::string encoding = label ? encoding_for_label(*label).value_or("UTF-8") : "UTF-8";
  return decode_with(encoding, body);
}

}  // namespace velquin::agent_tools
