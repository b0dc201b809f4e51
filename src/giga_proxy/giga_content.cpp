/*
 * Removes tool call tags, call-like openings and start blocks from the assistant's text, which may
 * arrive in pieces cut anywhere. clean_giga_content takes each piece through the three filters in
 * that order, and GigaStreamState keeps the ends that cannot be judged yet. The pieces of one
 * reply must therefore come in order with the same state, and flush_giga_content must follow the
 * last one to settle what is still held.
 */
#include "giga_proxy/giga_proxy.h"

namespace velquin::giga_proxy {

namespace {

// In bytes: how far after '<' the closing mark may start, and the longest unfinished tag that is
// held back.
constexpr std::size_t kTagReach = 48;
constexpr std::size_t kMaxHeldName = 64;

// Returns a copy because callers pass a view into prefix_text and then assign the result to that
// same string.
std::string trim_start_white(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = utf8_decode(s, i, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    i += n;
  }
  return std::string(s.substr(i));
}

// The name is compared without its brackets and slash, and only by its ending: "</tool_call>" and
// "<my_tool_calls>" both match, while a tag with white space inside does not.
bool is_tool_call_tag(std::string_view tag) {
  while (!tag.empty() && tag.front() == '<') tag.remove_prefix(1);
  while (!tag.empty() && tag.back() == '>') tag.remove_suffix(1);
  while (!tag.empty() && tag.front() == '/') tag.remove_prefix(1);
  if (tag.empty() || has_unicode_space(tag)) return false;
  return tag.ends_with("tool_calls") || tag.ends_with("tool_call");
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The index of the bracket that closes the one at `open`, skipping quoted parts; npos when the
// text ends first.
std::size_t closing_bracket(std::string_view s, std::size_t open) {
  char up = s[open], down = up == '(' ? ')' : '}';
  int depth = 0;
  char quote = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      // A backslash inside quotes hides the next byte, so an escaped quote does not end the quoted
      // part.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') quote = c;
    else if (c == up) ++depth;
    else if (c == down && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// The longest end of `text` that begins `marker` (never the whole marker).
std::size_t partial_marker(std::string_view text, std::string_view marker) {
  for (std::size_t k = std::min(text.size(), marker.size() - 1); k > 0; --k)
    if (text.substr(text.size() - k) == marker.substr(0, k)) return k;
  return 0;
}

std::string let_through(GigaStreamState& st) {
  st.prefix_done = true;
  return std::exchange(st.prefix_text, std::string());
}

}  // namespace

std::string strip_tool_call_tags(GigaStreamState& st, std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, lt - i));
    std::string_view rest = text.substr(lt);
    bool special = rest.starts_with("<|");
    std::string_view close = special ? "|>" : ">";
    std::size_t mark = rest.find(close);
    if (mark != std::string_view::npos && mark <= kTagReach) {
      std::size_t end = mark + close.size();
      if (special || is_tool_call_tag(rest.substr(0, end))) {
        i = lt + end;
        continue;
      }
    } else if (mark == std::string_view::npos && rest.size() <= kTagReach && (special || !has_unicode_space(rest))) {
      // The text ends inside what may be a tag, such as "</tool", so it waits for the next piece.
      // "a < b" is not held, as its rest contains a space.
      st.pending_tag = std::string(rest);
      break;
    }
    // Only the bracket is passed and the search goes on right behind it, so in "a<b <tool_call>"
    // the real tag is still found.
    out += '<';
    i = lt + 1;
  }
  return out;
}

// Drops calls written as text at the start of an answer. With "get_time{}Hi" the name and its
// brackets go and "Hi" is held, since it could be another name; a following " there" settles it
// and "Hi there" comes out. From then on pieces pass unchanged.
std::string giga_stream_text_buffer(GigaStreamState& st, std::string_view piece) {
  if (st.prefix_done) return std::string(piece);
  st.prefix_text.append(piece);
  if (st.prefix_text.empty()) return {};
  for (;;) {
    const std::string& t = st.prefix_text;
    std::size_t n = 0;
    while (n < t.size() && is_name_char(t[n])) ++n;
    if (n == t.size()) {
      // A run of name characters this long is taken for ordinary text, which bounds the wait.
      if (n > kMaxHeldName) return let_through(st);
      return {};
    }
    char next = t[n];
    if (n > 0 && (next == '(' || next == '{')) {
      std::size_t close = closing_bracket(t, n);
      if (close == std::string::npos) return {};
      st.prefix_text = trim_start_white(std::string_view(t).substr(close + 1));
    } else if (n > 0 && (next == '\n' || next == '\r') && t.substr(0, n).find('_') != std::string::npos) {
      st.prefix_text = trim_start_white(std::string_view(t).substr(n));
    } else {
      return let_through(st);
    }
    // prefix_done stays false here, so the next piece is examined for a further call.
    if (st.prefix_text.empty()) return {};
  }
}

// Removes each start block with its content. From "ok<sta" it returns "ok" and holds "<sta"; with
// "rt>x</start>!" next, only "!" comes out.
std::string strip_start_markers(GigaStreamState& st, std::string_view piece) {
  static constexpr std::string_view kOpen = "<start>", kClose = "</start>";
  std::string t = std::exchange(st.start_text, std::string()) + std::string(piece);
  std::string out;
  std::size_t i = 0;
  for (;;) {
    std::string_view rest = std::string_view(t).substr(i);
    if (!st.in_start) {
      std::size_t f = rest.find(kOpen);
      if (f != std::string_view::npos) {
        out.append(rest.substr(0, f));
        st.in_start = true;
        i += f + kOpen.size();
        continue;
      }
      std::size_t hold = partial_marker(rest, kOpen);
      out.append(rest.substr(0, rest.size() - hold));
      st.start_text = std::string(rest.substr(rest.size() - hold));
      return out;
    }
    std::size_t f = rest.find(kClose);
    if (f != std::string_view::npos) {
      st.in_start = false;
      i += f + kClose.size();
      continue;
    }
    // Text inside the block is discarded, except an end that could begin the closing marker.
    std::size_t hold = partial_marker(rest, kClose);
    st.start_text = std::string(rest.substr(rest.size() - hold));
    return out;
  }
}

std::string clean_giga_content(GigaStreamState& st, std::string_view text) {
  std::string input = std::exchange(st.pending_tag, std::string()) + std::string(text);
  std::string out = strip_tool_call_tags(st, input);
  static constexpr std::string_view kThinkEnd = "</think>";
  std::size_t think = out.find(kThinkEnd);
  if (think == std::string::npos) return strip_start_markers(st, giga_stream_text_buffer(st, out));

  std::size_t cut = think + kThinkEnd.size();
  std::string cleaned = strip_start_markers(st, giga_stream_text_buffer(st, std::string_view(out).substr(0, cut)));
  // The answer proper begins after the reasoning, so the opening filter starts afresh; a call left
  // unclosed before this point is dropped with the buffer.
  st.prefix_text.clear();
  st.prefix_done = false;
  std::string_view tail = std::string_view(out).substr(cut);
  std::size_t lead = 0;
  while (lead < tail.size() && (tail[lead] == '\n' || tail[lead] == '\r' || tail[lead] == ' ')) ++lead;
  // The leading breaks are set aside first, because a space or line break at the front would end
  // the opening filter at once. They return only if text passes now.
  std::string passed = giga_stream_text_buffer(st, tail.substr(lead));
  if (!passed.empty()) cleaned.append(tail.substr(0, lead));
  cleaned += strip_start_markers(st, passed);
  return cleaned;
}

std::string flush_giga_content(GigaStreamState& st) {
  std::string pending = std::exchange(st.pending_tag, std::string());
  if (!st.prefix_done) pending = giga_stream_text_buffer(st, pending);
  std::string out = strip_start_markers(st, pending);
  if (!st.prefix_done) {
    st.prefix_done = true;
    std::string held = std::exchange(st.prefix_text, std::string());
    // Held text with an opening bracket is a call that never closed and is dropped; a one-word
    // answer such as "Hello" is released here.
    if (held.find_first_of("{(") == std::string::npos) out += strip_start_markers(st, held);
  }
  return out;
}

}  // namespace velquin::giga_proxy
