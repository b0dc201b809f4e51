// A raw message turned into the record the inbox shows: headers, text and HTML bodies chosen by
// the MIME rules for alternatives, and one entry per attachment. GMime parses; the choice of
// bodies and the entries are ours.
#include "mail/gmime_library.h"
#include "mail/mail_internal.h"

namespace velquin::mail {

namespace {

// ParsedMessage::parse has GMime build the object tree and flattens it depth first into a list, so
// a part's index is its number everywhere: in the children lists, in Bodies and in the "part-N"
// attachment ids. choose_bodies sorts those indices into text, HTML and attachments, and
// parse_message renders them into the record. read_attachment parses the same raw bytes again and
// relies on the walk giving the same numbers, so a change in the order of the walk changes the
// meaning of ids already handed out. The HTML converter at the end works on plain strings and
// needs no GMime.
constexpr std::string_view kUnreadable = "Не удалось прочитать письмо";
// Containers past this depth are read as plain parts: a message built to nest forever is
// neither walked nor parsed that deep.
constexpr int kMaxDepth = 64;
// Compared with the number of times two marker words occur in the raw bytes, not with real
// containers, so mentions in ordinary text count as well.
constexpr std::size_t kMaxContainers = 2000;

enum class PartKind { Text, Html, Other, Message, Multipart };

// `obj` is borrowed from the message tree and is valid only while the ParsedMessage that made the
// part lives. `children` holds indices into the same flat list and is filled only for multiparts
// that were walked.
struct Part {
  GMimeObject* obj = nullptr;
  PartKind kind = PartKind::Other;
  std::string type;  // lower-cased "type/subtype", or application/octet-stream without a header
  std::string disposition;
  std::optional<std::string> filename;
  std::optional<std::string> ct_name;
  std::optional<std::string> content_id;
  std::optional<std::string> content_location;
  std::vector<std::size_t> children;
};

bool is_a(void* obj, GType type) { return obj && gm().g_type_check_instance_is_a(static_cast<GTypeInstance*>(obj), type); }

// Takes ownership of a string GLib allocated: copies it, then frees it. Null gives an empty
// string. Do not pass strings GMime merely lends; those go through opt.
std::string take_gstring(char* s) {
  if (!s) return {};
  std::string out(s);
  gm().g_free(s);
  return out;
}

std::optional<std::string> opt(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

// `needle` must already be in lower case, since only the haystack is lowered, and must not be
// empty, or the search would never advance.
std::size_t count_ci(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  std::string lower = to_lower_ascii(hay);
  for (auto at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + needle.size())) ++n;
  return n;
}

// White space is skipped, padding may only stand at the end, and the characters with padding must
// come in fours. "TWE=" counts 4 with one pad and passes; "TWE" counts 3 and fails; "TQ==TWFu"
// fails at the first letter after the padding. An empty body passes.
bool valid_base64_body(std::string_view s) {
  std::size_t count = 0, pad = 0;
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++pad;
      ++count;
      continue;
    }
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alpha || pad > 0) return false;
    ++count;
  }
  return pad <= 2 && count % 4 == 0;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Each "=" must begin either two hexadecimal digits or a soft line break. "=41" passes and "=4G"
// fails.
bool valid_qp_body(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') continue;
    if (i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      i += 2;
      continue;
    }
    // A soft break may have blanks between "=" and the line end, and an "=" that closes the body
    // also counts as one. A CR without its LF does not.
    std::size_t j = i + 1;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    if (j == s.size() || s[j] == '\n' || (s[j] == '\r' && j + 1 < s.size() && s[j + 1] == '\n')) continue;
    return false;
  }
  return true;
}

// Owns the GMime message and the flat list of its parts. The parts point at GMime's own heap
// objects, so moving a ParsedMessage leaves those pointers valid.
class ParsedMessage {
 public:
  static Result<ParsedMessage> parse(std::string_view raw) {
    if (!gmime_library()) return fail(std::string(kUnreadable));
    // Must come before the parser is started, as it limits the work a hostile nesting can cause
    // there; the depth limit in walk applies only to a finished tree.
    if (count_ci(raw, "boundary") + count_ci(raw, "message/rfc822") > kMaxContainers) return fail(std::string(kUnreadable));
    ParsedMessage pm;
    // The memory stream copies the bytes, so `raw` need not outlive the result.
    GPtr<GMimeStream> stream(gm().g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    GPtr<GMimeParser> parser(gm().g_mime_parser_new_with_stream(stream.get()));
    pm.msg_.reset(gm().g_mime_parser_construct_message(parser.get(), nullptr));
    if (!pm.msg_) return fail(std::string(kUnreadable));
    GMimeHeaderList* headers = gm().g_mime_object_get_header_list(reinterpret_cast<GMimeObject*>(pm.msg_.get()));
    GMimeObject* root = gm().g_mime_message_get_mime_part(pm.msg_.get());
    // Refused only when there are neither headers nor a body part. A message with headers but no
    // root part is accepted with an empty part list, which choose_bodies allows for.
    if ((!headers || gm().g_mime_header_list_get_count(headers) == 0) && !root) return fail(std::string(kUnreadable));
    if (root) pm.walk(root, 0);
    return pm;
  }

  const std::vector<Part>& parts() const { return parts_; }

  // The value of the last header of that name, as written.
  std::optional<std::string> header(std::string_view name) const { return header_of(reinterpret_cast<GMimeObject*>(msg_.get()), name); }

  // The decoded Subject of a nested message part, when it has one.
  std::optional<std::string> nested_subject(const Part& p) const {
    if (p.kind != PartKind::Message) return std::nullopt;
    GMimeMessage* inner = gm().g_mime_message_part_get_message(reinterpret_cast<GMimeMessagePart*>(p.obj));
    if (!inner) return std::nullopt;
    auto raw = header_of(reinterpret_cast<GMimeObject*>(inner), "Subject");
    if (!raw) return std::nullopt;
    return decode_header_words(*raw);
  }

  // Names are compared without regard to case, and each match overwrites the one before. A header
  // that is present but empty gives an empty string, an absent one nullopt. It is static so that
  // nested messages can be read in the same way.
  static std::optional<std::string> header_of(GMimeObject* object, std::string_view name) {
    GMimeHeaderList* list = gm().g_mime_object_get_header_list(object);
    if (!list) return std::nullopt;
    std::optional<std::string> found;
    int n = gm().g_mime_header_list_get_count(list);
    for (int i = 0; i < n; ++i) {
      GMimeHeader* h = gm().g_mime_header_list_get_header_at(list, i);
      const char* hn = h ? gm().g_mime_header_get_name(h) : nullptr;
      if (!hn || to_lower_ascii(hn) != to_lower_ascii(name)) continue;
      const char* v = gm().g_mime_header_get_raw_value(h);
      found = unfolded(v ? v : "");
    }
    return found;
  }

  // A raw header value without its line folds and the white space around it.
  static std::string unfolded(std::string_view raw) {
    // Only CR and LF are removed. The white space that opens a continuation line stays as the
    // separator, so "a\r\n b" becomes "a b".
    std::string out;
    for (char c : raw)
      if (c != '\r' && c != '\n') out += c;
    return trim(out);
  }

  // The part's contents with their transfer encoding undone.
  std::string decoded(const Part& p) const {
    // A nested message has no content wrapper of its own, so it is written out whole, headers
    // included. That is what makes the saved .eml file a complete message.
    if (p.kind == PartKind::Message) {
      GMimeMessage* inner = gm().g_mime_message_part_get_message(reinterpret_cast<GMimeMessagePart*>(p.obj));
      if (!inner) return {};
      return to_bytes([&](GMimeStream* s) { gm().g_mime_object_write_to_stream(reinterpret_cast<GMimeObject*>(inner), nullptr, s); });
    }
    // Multiparts, including those cut off at the depth limit, have no contents of their own and
    // give an empty string.
    if (!is_a(p.obj, gm().g_mime_part_get_type())) return {};
    GMimeDataWrapper* content = gm().g_mime_part_get_content(reinterpret_cast<GMimePart*>(p.obj));
    if (!content) return {};
    return to_bytes([&](GMimeStream* s) { gm().g_mime_data_wrapper_write_to_stream(content, s); });
  }

  // Checks the still encoded bytes against the declared encoding, because decoded() returns
  // whatever came out and reports no failure. Other encodings are not checked, and nested messages
  // count as undamaged.
  bool decoding_error(const Part& p) const {
    if (p.kind == PartKind::Message || !is_a(p.obj, gm().g_mime_part_get_type())) return false;
    auto* part = reinterpret_cast<GMimePart*>(p.obj);
    GMimeDataWrapper* content = gm().g_mime_part_get_content(part);
    if (!content) return false;
    GMimeStream* raw = gm().g_mime_data_wrapper_get_stream(content);
    if (!raw) return false;
    // The stream belongs to the part and has one read position. It is rewound first so that the
    // check sees all the bytes, and again afterwards so that the next reader starts at the
    // beginning.
    gm().g_mime_stream_reset(raw);
    std::string bytes = to_bytes([&](GMimeStream* s) { gm().g_mime_stream_write_to_stream(raw, s); });
    gm().g_mime_stream_reset(raw);
    switch (gm().g_mime_part_get_content_encoding(part)) {
      case GMIME_CONTENT_ENCODING_BASE64: return !valid_base64_body(bytes);
      case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE: return !valid_qp_body(bytes);
      default: return false;
    }
  }

  // The text of a text or HTML part in UTF-8.
  std::string text(const Part& p) const {
    // For its text parts GMime also converts the declared charset to UTF-8. If it gives no text,
    // the decoded bytes are used, and lossy_utf8 makes either result valid UTF-8 for the JSON
    // record.
    if (is_a(p.obj, gm().g_mime_text_part_get_type())) {
      char* t = gm().g_mime_text_part_get_text(reinterpret_cast<GMimeTextPart*>(p.obj));
      if (t) return lossy_utf8(take_gstring(t));
    }
    return lossy_utf8(decoded(p));
  }

 private:
  // Adds the part before its children. A multipart holding an alternative (plain, HTML) and a PDF
  // gets 0 for the root, 1 for the alternative, 2 and 3 for its members and 4 for the PDF; the
  // root's children are then {1, 4}. Entries are reached by index, since the recursion may
  // reallocate parts_ and a reference would dangle.
  void walk(GMimeObject* obj, int depth) {
    std::size_t index = parts_.size();
    parts_.push_back(describe(obj));
    if (depth >= kMaxDepth || !is_a(obj, gm().g_mime_multipart_get_type())) {
      // Reached with a multipart only at the depth limit. Marked as Other, it is handled as a leaf
      // by parse_structure and may be listed as an attachment.
      if (parts_[index].kind == PartKind::Multipart) parts_[index].kind = PartKind::Other;
      return;
    }
    auto* mp = reinterpret_cast<GMimeMultipart*>(obj);
    int n = gm().g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i) {
      GMimeObject* child = gm().g_mime_multipart_get_part(mp, i);
      if (!child) continue;
      // The child's index is the list's size just before walk appends it, so this line must
      // precede the recursive call.
      parts_[index].children.push_back(parts_.size());
      walk(child, depth + 1);
    }
  }

  Part describe(GMimeObject* obj) const {
    Part p;
    p.obj = obj;
    GMimeContentType* ct = gm().g_mime_object_get_content_type(obj);
    // GMime can supply a content type where the message wrote none, so the header itself is asked
    // for. `type` follows the header alone while `kind` also looks at GMime's object: a part
    // without the header can be of kind Text and still have the type application/octet-stream.
    bool has_ct = gm().g_mime_object_get_header(obj, "Content-Type") != nullptr;
    std::string type = ct && ct->type ? ct->type : "";
    std::string subtype = ct && ct->subtype ? ct->subtype : "";
    if (!has_ct) p.type = "application/octet-stream";
    else p.type = to_lower_ascii(type + "/" + (subtype.empty() ? "octet-stream" : subtype));
    if (ct) p.ct_name = opt(gm().g_mime_content_type_get_parameter(ct, "name"));
    if (GMimeContentDisposition* d = gm().g_mime_object_get_content_disposition(obj)) {
      if (const char* disp = gm().g_mime_content_disposition_get_disposition(d)) p.disposition = to_lower_ascii(disp);
      p.filename = opt(gm().g_mime_content_disposition_get_parameter(d, "filename"));
    }
    p.content_id = opt(gm().g_mime_object_get_header(obj, "Content-Id"));
    p.content_location = opt(gm().g_mime_object_get_header(obj, "Content-Location"));
    std::string ltype = to_lower_ascii(type), lsub = to_lower_ascii(subtype);
    // The GMime class is tested before the declared type. Later code casts `obj` to a message part
    // on the strength of `kind`, so Message must mean that the object really is one.
    if (is_a(obj, gm().g_mime_multipart_get_type())) p.kind = PartKind::Multipart;
    else if (is_a(obj, gm().g_mime_message_part_get_type())) p.kind = PartKind::Message;
    else if (ltype == "text" && lsub == "plain") p.kind = PartKind::Text;
    else if (ltype == "text" && lsub == "html") p.kind = PartKind::Html;
    // A text part without a type header is plain text by the MIME defaults.
    if (!has_ct && p.kind == PartKind::Other && is_a(obj, gm().g_mime_text_part_get_type())) p.kind = PartKind::Text;
    return p;
  }

  // Holds the tree that every Part::obj points into.
  GPtr<GMimeMessage> msg_;
  std::vector<Part> parts_;
};

// ---- text and HTML bodies by the MIME rules for alternatives

bool inline_media(std::string_view type) {
  return type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/");
}

// Indices into the part list. One part may stand in both `text` and `html`: a message of a single
// text/plain part does, and is then rendered once for each.
struct Bodies {
  std::vector<std::size_t> text, html, attachments;
};

// Sorts one container's children into the lists. A null `html` or `text` means that this branch no
// longer feeds that list. The pointers are passed by value, so clearing one affects the rest of
// this level and what is below it, but not the caller.
void parse_structure(const std::vector<Part>& parts, const std::vector<std::size_t>& list, std::string_view multipart,
                     bool in_alternative, std::vector<std::size_t>* html, std::vector<std::size_t>* text,
                     std::vector<std::size_t>& attachments, int depth) {
  // Remembers where this container's own entries begin, for the copying at the end. SIZE_MAX is
  // never compared, because that step needs both pointers.
  std::size_t text_len = text ? text->size() : SIZE_MAX;
  std::size_t html_len = html ? html->size() : SIZE_MAX;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Part& p = parts[list[i]];
    bool plain = p.kind == PartKind::Text, rich = p.kind == PartKind::Html;
    bool named = p.filename.has_value() || p.ct_name.has_value();
    // Decides between body and attachment. The first child qualifies even with a file name. Later
    // ones do not inside multipart/related, and elsewhere a later text part must have no name: in
    // a mixed message of a plain text followed by "notes.txt", the first is body and the second an
    // attachment. An explicit "attachment" disposition overrides all of this.
    bool is_inline = p.disposition != "attachment" && (plain || rich || inline_media(p.type)) &&
                     (i == 0 || (multipart != "related" && (inline_media(p.type) || !named)));
    if (p.kind == PartKind::Multipart && depth < kMaxDepth) {
      std::string sub = p.type.substr(p.type.find('/') + 1);
      parse_structure(parts, p.children, sub, in_alternative || sub == "alternative", html, text, attachments, depth + 1);
    } else if (is_inline) {
      // Direct members of an alternative are versions of the same content, so each goes only to
      // the list of its own kind.
      if (multipart == "alternative") {
        if (plain && text) text->push_back(list[i]);
        else if (rich && html) html->push_back(list[i]);
        else if (!plain && !rich) attachments.push_back(list[i]);
        continue;
      }
      // Deeper inside an alternative, the first text found decides which version the branch is. In
      // alternative(plain, related(html, png)) the HTML part clears `text` and goes to `html`
      // alone; the image, second in a related container, becomes an attachment.
      if (in_alternative) {
        if (plain) html = nullptr;
        if (rich) text = nullptr;
      }
      if (text) text->push_back(list[i]);
      if (html) html->push_back(list[i]);
      if ((!text || !html) && inline_media(p.type)) attachments.push_back(list[i]);
    } else {
      attachments.push_back(list[i]);
    }
  }
  // When the alternative offered only one form, its parts are lent to the other list too, so that
  // neither body is left empty. With HTML only, the entries from html_len on are copied to `text`,
  // and parse_message converts them with html_to_text. Entries of earlier siblings are not copied
  // again.
  if (multipart == "alternative" && text && html) {
    if (text_len == text->size() && html_len != html->size())
      for (std::size_t i = html_len; i < html->size(); ++i) text->push_back((*html)[i]);
    if (html_len == html->size() && text_len != text->size())
      for (std::size_t i = text_len; i < text->size(); ++i) html->push_back((*text)[i]);
  }
}

Bodies choose_bodies(const std::vector<Part>& parts) {
  Bodies b;
  if (parts.empty()) return b;
  // The root is treated as the only child of a mixed container, so a message of one part passes
  // through the same rules as any first child.
  parse_structure(parts, {0}, "mixed", false, &b.html, &b.text, b.attachments, 0);
  return b;
}

// Returns the extension without a dot, or nothing for an unknown type. The table comes first
// because an image's subtype is otherwise taken as it is: "image/png" gives "png", but
// "image/svg+xml" would give "svg+xml".
std::string extension_of(std::string_view type) {
  static const std::pair<std::string_view, std::string_view> known[] = {
      {"text/csv", "csv"},
      {"text/plain", "txt"},
      {"image/svg+xml", "svg"},
      {"application/pdf", "pdf"},
      {"application/vnd.ms-excel", "xls"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
  };
  for (const auto& [t, ext] : known)
    if (t == type) return std::string(ext);
  std::string_view rest = type;
  if (!rest.starts_with("image/")) return {};
  while (rest.starts_with("image/")) rest.remove_prefix(6);
  return std::string(rest);
}

// A Content-Id is written as "<logo1>", while a cid: link in the HTML names it as "logo1"; without
// the brackets the two can be matched.
std::string strip_angles(std::string s) {
  std::string t = trim(s);
  std::size_t a = 0, b = t.size();
  while (a < b && (t[a] == '<' || t[a] == '>')) ++a;
  while (b > a && (t[b - 1] == '<' || t[b - 1] == '>')) --b;
  return t.substr(a, b - a);
}

// A forwarded message without a file name is named by its subject, as a file the user can save
// and open again; a subject that names no file keeps the numbered name.
std::optional<std::string> nested_message_name(const ParsedMessage& pm, const Part& p) {
  auto subject = pm.nested_subject(p);
  if (!subject) return std::nullopt;
  std::string name;
  for (char c : lossy_utf8(*subject)) {
    // Control characters and both path separators become blanks, so the subject "a/b" gives "a
    // b.eml" and the name stays a single path component.
    bool unsafe = static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '/' || c == '\\';
    name += unsafe ? ' ' : c;
  }
  name = trim_unicode(name);
  if (name.empty()) return std::nullopt;
  constexpr std::size_t kLongest = 120;
  // The limit applies before ".eml" is added. The end is trimmed again because the cut may fall
  // just after a blank.
  if (utf8_length(name) > kLongest) name = trim_unicode_end(utf8_prefix(name, kLongest));
  return name + ".eml";
}

// Serves both the list in the record and the reading of one attachment, so an id is accepted there
// exactly when it was listed. A part with a Content-Id gets an entry even if it is also a body,
// and a multipart never does. `number` must be a valid index.
std::optional<Json> attachment_entry(const ParsedMessage& pm, const Bodies& bodies, std::size_t number) {
  const Part& p = pm.parts()[number];
  bool listed = std::find(bodies.attachments.begin(), bodies.attachments.end(), number) != bodies.attachments.end() ||
                p.content_id.has_value();
  if (!listed || p.kind == PartKind::Multipart) return std::nullopt;
  std::string name;
  // The name is taken from the disposition first, then from the content type, then from a nested
  // message's subject. Failing these it is built from the number: part 3 of type image/png becomes
  // "attachment-3.png".
  if (p.filename) name = *p.filename;
  else if (p.ct_name) name = *p.ct_name;
  else if (auto subject = nested_message_name(pm, p)) name = *subject;
  else {
    std::string ext = extension_of(p.type);
    name = fmt::format("attachment-{}{}", number, ext.empty() ? "" : "." + ext);
  }
  // "size" counts decoded bytes, so the part is decoded in full just to list it. "inline" says
  // only that there is a Content-Id; the disposition plays no part in it.
  Json entry = {{"id", fmt::format("part-{}", number)},
                {"name", lossy_utf8(name)},
                {"size", pm.decoded(p).size()},
                {"type", p.type},
                {"contentId", p.content_id ? Json(lossy_utf8(strip_angles(*p.content_id))) : Json(nullptr)},
                {"contentLocation", p.content_location ? Json(lossy_utf8(*p.content_location)) : Json(nullptr)},
                {"inline", p.content_id.has_value()},
                {"decodingError", pm.decoding_error(p)}};
  return entry;
}

// Rebuilds the header as a comma-separated list of decoded names and addresses. A missing or
// unparsable header gives an empty string.
std::string address_header_text(const ParsedMessage& pm, std::string_view name) {
  auto raw = pm.header(name);
  if (!raw) return {};
  InternetAddressList* list = gm().internet_address_list_parse(nullptr, raw->c_str());
  if (!list) return {};
  std::vector<std::string> items;
  auto add = [&](InternetAddress* a) {
    if (!is_a(a, gm().internet_address_mailbox_get_type())) return;
    const char* addr = gm().internet_address_mailbox_get_addr(reinterpret_cast<InternetAddressMailbox*>(a));
    const char* display = gm().internet_address_get_name(a);
    if (!addr || !*addr) items.emplace_back();
    else if (display && *display) items.push_back(fmt::format("{} <{}>", display, addr));
    else items.emplace_back(addr);
  };
  int n = gm().internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = gm().internet_address_list_get_address(list, i);
    // A group is replaced by its members and its own name is dropped. Groups inside groups are
    // skipped, as `add` takes mailboxes only.
    if (is_a(a, gm().internet_address_group_get_type())) {
      InternetAddressList* members = gm().internet_address_group_get_members(reinterpret_cast<InternetAddressGroup*>(a));
      int m = members ? gm().internet_address_list_length(members) : 0;
      for (int j = 0; j < m; ++j) add(gm().internet_address_list_get_address(members, j));
    } else {
      add(a);
    }
  }
  // The parsed list is ours to release, while the addresses in it are borrowed. By now `items`
  // holds copies of all the strings.
  gm().g_object_unref(list);
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return lossy_utf8(out);
}

// Milliseconds since the Unix epoch, always whole seconds. 0 stands for a missing or unreadable
// date.
std::int64_t header_date_millis(const ParsedMessage& pm) {
  auto raw = pm.header("Date");
  if (!raw) return 0;
  GDateTime* when = gm().g_mime_utils_header_decode_date(raw->c_str());
  if (!when) return 0;
  std::int64_t seconds = gm().g_date_time_to_unix(when);
  gm().g_date_time_unref(when);
  return seconds * 1000;
}

std::string text_to_html(std::string_view text) {
  std::string out = "<html><body>";
  for (char c : text) {
    // CR is dropped and LF alone makes the break, so a CRLF line end gives one "<br/>" rather than
    // two.
    if (c == '\r') continue;
    if (c == '\n') out += "<br/>";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out + "</body></html>";
}

}  // namespace

// Called outside ParsedMessage as well, so it checks for the library itself; without GMime the
// value is returned undecoded.
std::string decode_header_words(std::string_view value) {
  if (!gmime_library()) return std::string(value);
  return lossy_utf8(take_gstring(gm().g_mime_utils_header_decode_text(nullptr, std::string(value).c_str())));
}

Result<Json> parse_message(std::string_view raw, std::string_view id, bool unread, bool starred) {
  auto pm = VQ_TRY(ParsedMessage::parse(raw));
  Bodies bodies = choose_bodies(pm.parts());
  std::string body;
  bool first = true;
  for (std::size_t i : bodies.text) {
    const Part& p = pm.parts()[i];
    // Inline media can stand in the body lists too, but has no text to add.
    if (p.kind != PartKind::Text && p.kind != PartKind::Html) continue;
    std::string t = pm.text(p);
    // `first` is used instead of testing `body` for emptiness, so an empty first part still
    // counts: "" followed by "x" gives two line feeds and then "x".
    body += (first ? "" : "\n\n") + (p.kind == PartKind::Html ? html_to_text(t) : t);
    first = false;
  }
  std::string html;
  first = true;
  for (std::size_t i : bodies.html) {
    const Part& p = pm.parts()[i];
    if (p.kind != PartKind::Text && p.kind != PartKind::Html) continue;
    std::string t = pm.text(p);
    // The mirror of the text loop: a plain part lent to the HTML list is wrapped as a small HTML
    // document of its own.
    html += (first ? "" : "\n") + (p.kind == PartKind::Text ? text_to_html(t) : t);
    first = false;
  }
  Json attachments = Json::array();
  // All parts are visited, not just bodies.attachments, because a Content-Id alone also earns an
  // entry. This also keeps the entries in the order of the part numbers.
  for (std::size_t n = 0; n < pm.parts().size(); ++n)
    if (auto entry = attachment_entry(pm, bodies, n)) attachments.push_back(std::move(*entry));
  auto subject = pm.header("Subject");
  auto message_id = pm.header("Message-ID");
  std::string mid;
  if (message_id) mid = take_gstring(gm().g_mime_utils_decode_message_id(message_id->c_str()));
  return Json{{"id", std::string(id)},
              {"subject", subject ? decode_header_words(*subject) : ""},
              {"from", address_header_text(pm, "From")},
              {"to", address_header_text(pm, "To")},
              {"replyTo", address_header_text(pm, "Reply-To")},
              {"messageId", lossy_utf8(mid)},
              {"date", header_date_millis(pm)},
              {"body", body},
              {"bodyHtml", html},
              {"attachments", std::move(attachments)},
              {"unread", unread},
              {"starred", starred}};
}

// Expects the "part-N" form attachment_entry writes, and returns that same entry with the contents
// and their hash added.
Result<Json> read_attachment(std::string_view raw, std::string_view attachment_id) {
  std::string_view digits = attachment_id;
  if (!digits.starts_with("part-")) return fail("Некорректный ID вложения");
  digits.remove_prefix(5);
  auto parsed = decimal_number(digits);
  if (!parsed) return fail("Некорректный ID вложения");
  std::uint64_t number = *parsed;
  auto pm = ParsedMessage::parse(raw);
  if (!pm) return fail("Не удалось прочитать оригинал письма");
  // The range is checked on the 64-bit value, before it is narrowed to an index.
  if (number >= pm->parts().size()) return fail("Вложение не найдено в письме");
  Bodies bodies = choose_bodies(pm->parts());
  auto entry = attachment_entry(*pm, bodies, static_cast<std::size_t>(number));
  if (!entry) return fail("Вложение не найдено в письме");
  // The list still shows a damaged attachment, with its flag set; its contents are refused here
  // rather than handed over incomplete.
  if ((*entry)["decodingError"].get<bool>()) return fail("Кодировка вложения повреждена. Обновите оригинал письма");
  std::string bytes = pm->decoded(pm->parts()[number]);
  (*entry)["base64"] = base64_encode(bytes);
  (*entry)["sha256"] = sha256_hex(bytes);
  return *entry;
}

// ---- HTML to text: markup and comments out, head, style, script and template dropped, br and p
// start a line, runs of white space one blank, character references decoded.

namespace {

// `ref` is what stands between "&" and ";". An empty result means "not a reference we know", and
// the caller then keeps the text as written. Names are matched with their case, so "amp" is known
// and "AMP" is not.
std::string decode_reference(std::string_view ref) {
  static const std::pair<std::string_view, std::string_view> named[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"},
      {"laquo", "«"}, {"raquo", "»"}, {"ndash", "–"}, {"mdash", "—"}, {"hellip", "…"}, {"copy", "©"},
  };
  if (ref.starts_with("#")) {
    std::uint32_t cp = 0;
    bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
    std::string_view digits = ref.substr(hex ? 2 : 1);
    // Eight digits are the most that cannot overflow 32 bits: even "FFFFFFFF" just fits.
    if (digits.empty() || digits.size() > 8) return {};
    for (char c : digits) {
      int d = (c >= '0' && c <= '9') ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return {};
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    // Zero, surrogates and values past the Unicode range have no valid character and become
    // U+FFFD.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    std::string out;
    // Encodes the code point as UTF-8 in one to four bytes. For example, "#x20AC" takes the
    // three-byte branch: 0xE0|0x2, 0x80|0x02 and 0x80|0x2C give E2 82 AC.
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) out += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    else if (cp < 0x10000)
      out += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    else
      out += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    return out;
  }
  for (const auto& [name, text] : named)
    if (ref == name) return std::string(text);
  return {};
}

}  // namespace

// One pass with two pieces of state: a blank that is owed but not yet written, and the name of the
// dropped element we are inside. "a  \n b<br> c" gives "a b", a line feed and "c".
std::string html_to_text(std::string_view html) {
  std::string out;
  bool pending_space = false;
  auto put = [&](std::string_view s) {
    // The blank is written only once more text follows, so none opens a line or ends the result.
    if (pending_space && !out.empty() && out.back() != '\n') out += ' ';
    pending_space = false;
    out += s;
  };
  std::string skip_until;  // the closing tag of a dropped element
  for (std::size_t i = 0; i < html.size();) {
    char c = html[i];
    if (c == '<') {
      if (html.substr(i, 4) == "<!--") {
        auto end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      auto end = html.find('>', i);
      if (end == std::string_view::npos) break;
      std::string_view tag = html.substr(i + 1, end - i - 1);
      i = end + 1;
      bool closing = tag.starts_with("/");
      if (closing) tag.remove_prefix(1);
      std::size_t n = 0;
      while (n < tag.size() && std::isalnum(static_cast<unsigned char>(tag[n]))) ++n;
      // The name is the leading run of letters and digits, so "br/" and "p class=x" are read as br
      // and p.
      std::string name = to_lower_ascii(tag.substr(0, n));
      if (!skip_until.empty()) {
        // Inside a dropped element only its own closing tag counts; all other tags and text are
        // passed over.
        if (closing && name == skip_until) skip_until.clear();
        continue;
      }
      if (!closing && (name == "head" || name == "style" || name == "script" || name == "template")) {
        // A tag written as self-closing has no closing tag to wait for.
        if (!tag.ends_with("/")) skip_until = name;
        continue;
      }
      // A closing p adds nothing, and a break before any text is ignored, so the result never
      // begins with an empty line. Two br in a row do leave an empty line between texts.
      if (name == "br" || (name == "p" && !closing)) {
        while (!out.empty() && out.back() == ' ') out.pop_back();
        if (!out.empty()) out += '\n';
        pending_space = false;
      }
      continue;
    }
    if (!skip_until.empty()) {
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      // Only ASCII white space is folded; a no-break space, written as "&nbsp;" or directly, is
      // kept as text.
      pending_space = !out.empty();
      ++i;
      continue;
    }
    if (c == '&') {
      auto semi = html.find(';', i);
      // Limits a reference to nine characters, enough for "#x10FFFF", so a lone "&" does not
      // swallow text up to some distant semicolon. Anything not decoded falls through and the "&"
      // is kept literally.
      if (semi != std::string_view::npos && semi - i <= 10) {
        std::string decoded = decode_reference(html.substr(i + 1, semi - i - 1));
        if (!decoded.empty()) {
          put(decoded);
          i = semi + 1;
          continue;
        }
      }
    }
    // Copying byte by byte keeps multi-byte UTF-8 characters whole: the markup and blanks tested
    // above are ASCII, which never occurs inside such a character.
    put(std::string_view(&html[i], 1));
    ++i;
  }
  return out;
}

}  // namespace velquin::mail
