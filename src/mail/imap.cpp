// A small IMAP4rev1 client over a verified TLS connection: tagged commands, arguments quoted or
// sent as literals, and replies read into values with every byte counted against a budget, so a
// server that announces a literal of gigabytes is refused instead of being believed.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "mail/mail_internal.h"

namespace velquin::mail {

namespace {

// 16,777,216 bytes. The limit covers all bytes received for one command, untagged lines and
// literals together, until set_reply_budget changes it.
constexpr std::size_t kDefaultReplyBudget = 16 * 1024 * 1024;
// Shared by both deadline cases in wait(), so the text tells the end of the whole session from one
// slow read, which says "timed out".
constexpr const char* kTimeUp = "the session's time is up";

ImapError io_error(std::string detail) { return {ImapFailure::Io, std::move(detail)}; }
ImapError protocol_error(std::string detail) { return {ImapFailure::Protocol, std::move(detail)}; }

// imap_connect uses this to choose how the server's certificate is matched and whether a server
// name is sent.
bool is_ip_literal(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// A reply line with its literals set apart. `text` keeps the {n} markers and the n-th marker
// belongs to the n-th entry of `literals`. A line `* 1 FETCH (BODY[] {5}`, the bytes hello, then
// `)` gives the text `* 1 FETCH (BODY[] {5})` and one literal.
struct RawLine {
  std::string text;
  std::vector<std::string> literals;
};

// Turns one RawLine into values by recursive descent. It keeps a reference to the line, so the
// line must outlive the parser; the values own their text and may outlive both.
class Parser {
 public:
  explicit Parser(const RawLine& line) : line_(line) {}

  // Reading is lenient: at the first piece that cannot be parsed it stops and returns the values
  // read so far, without an error.
  std::vector<ImapValue> values() {
    std::vector<ImapValue> out;
    while (skip_spaces()) {
      auto v = value();
      if (!v) break;
      out.push_back(std::move(*v));
    }
    return out;
  }

 private:
  bool skip_spaces() {
    while (pos_ < line_.text.size() && line_.text[pos_] == ' ') ++pos_;
    // True means a character is left at pos_, which value_inner relies on when it reads t[pos_]
    // without a check.
    return pos_ < line_.text.size();
  }

  std::optional<ImapValue> value() {
    // Bounds the recursion, so a reply made of thousands of opening parentheses cannot exhaust the
    // stack. A 65th level is refused, and that failure passes up through each enclosing list.
    if (++depth_ > 64) return std::nullopt;
    auto v = value_inner();
    --depth_;
    return v;
  }

  std::optional<ImapValue> value_inner() {
    const std::string& t = line_.text;
    char c = t[pos_];
    if (c == '(') {
      ++pos_;
      ImapValue list{ImapValue::Kind::List, {}, {}};
      // The list ends at its ')' or at the end of the text, so an unclosed list is returned with
      // the items it has.
      while (skip_spaces() && t[pos_] != ')') {
        auto item = value();
        if (!item) return std::nullopt;
        list.items.push_back(std::move(*item));
      }
      if (pos_ < t.size()) ++pos_;
      return list;
    }
    // A ')' gets here only outside a list, because the list loop consumes its own. It ends the
    // parse.
    if (c == ')') {
      ++pos_;
      return std::nullopt;
    }
    if (c == '"') {
      ++pos_;
      std::string s;
      while (pos_ < t.size() && t[pos_] != '"') {
        // A backslash makes the next character literal: the text "a\"b" in quotes is read as a"b,
        // and the escaped quote does not end the string.
        if (t[pos_] == '\\' && pos_ + 1 < t.size()) ++pos_;
        s += t[pos_++];
      }
      // Without a closing quote this moves pos_ one past the size. The tests use pos_ < size(), so
      // that position still counts as the end.
      ++pos_;
      return ImapValue{ImapValue::Kind::String, std::move(s), {}};
    }
    if (c == '{') {
      auto close = t.find('}', pos_);
      // Markers are matched to literals by order alone; the number was already used when the bytes
      // were read. A marker with no literal left stops the parse.
      if (close == std::string::npos || literal_ >= line_.literals.size()) return std::nullopt;
      pos_ = close + 1;
      return ImapValue{ImapValue::Kind::String, line_.literals[literal_++], {}};
    }
    std::string atom;
    // Inside brackets, spaces and parentheses belong to the atom, so BODY[HEADER.FIELDS (FROM TO)]
    // stays one value: the count goes to 1 at '[' and back to 0 at ']'.
    int brackets = 0;
    while (pos_ < t.size()) {
      char a = t[pos_];
      if (brackets == 0 && (a == ' ' || a == '(' || a == ')')) break;
      if (a == '[') ++brackets;
      if (a == ']' && brackets > 0) --brackets;
      atom += a;
      ++pos_;
    }
    // Only the bare word means nil, in any letter case. A quoted "NIL" has already been returned
    // as a String above.
    if (to_lower_ascii(atom) == "nil") return ImapValue{ImapValue::Kind::Nil, {}, {}};
    return ImapValue{ImapValue::Kind::Atom, std::move(atom), {}};
  }

  const RawLine& line_;
  std::size_t pos_ = 0;
  // Index of the next unused literal; it only moves forward, in step with the markers.
  std::size_t literal_ = 0;
  int depth_ = 0;
};

// The size a line announces at its end ("{123}" or "{123+}"), when it does.
std::optional<std::uint64_t> trailing_literal(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  auto open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // Drops both braces: for a line ending in {123} this takes the 3 characters after the opening
  // one.
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  // Nineteen digits are at most 9,999,999,999,999,999,999, which fits in 64 bits, so the sum below
  // cannot overflow. Whether the size is acceptable is decided by exact().
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

// IMAP keywords ignore letter case. A quoted string with the same letters does not match, since
// the kind must be Atom.
bool ImapValue::is_atom(std::string_view word) const {
  return kind == Kind::Atom && to_lower_ascii(text) == to_lower_ascii(word);
}

// Accepts unsigned decimal atoms only; a sign or a quoted number fails. Ten digits cannot overflow
// the 64-bit sum, so the range is tested once at the end: 4294967295 passes and 4294967296 fails.
Result<std::uint32_t> imap_number(const ImapValue& v) {
  if (v.kind != ImapValue::Kind::Atom || v.text.empty() || v.text.size() > 10) return fail("not a number");
  std::uint64_t n = 0;
  for (char c : v.text) {
    if (c < '0' || c > '9') return fail("not a number");
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > 0xFFFFFFFFull) return fail("not a number");
  return static_cast<std::uint32_t>(n);
}

// Gives nullopt for text a quoted string cannot carry, and command() then sends it as a literal.
// CR and LF are among the refused bytes, so an argument cannot end the command line early. An
// empty text becomes a pair of quotes.
std::optional<std::string> imap_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F) return std::nullopt;  // 8-bit text goes as a literal
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + "\"";
}

// Owns the socket and the TLS state and does all input and output of a session. Every wait goes
// through wait(), every received byte through fill(), and the readers above them take lines and
// literals from `buffer`.
struct ImapSession::Transport {
  int fd = -1;
  SSL* ssl = nullptr;
  // Bytes received but not yet consumed. One read may bring several lines, so the rest stays here
  // for the next call.
  std::string buffer;
  std::size_t budget = kDefaultReplyBudget;
  // Bytes received since the current command began. The session resets it before each command;
  // `budget` is the limit it is held to.
  std::size_t spent = 0;
  std::chrono::milliseconds io_timeout{0};
  std::chrono::steady_clock::time_point deadline;

  ~Transport() {
    if (ssl) {
      // The socket does not block: a peer that reads nothing cannot hold the farewell.
      SSL_shutdown(ssl);
      // The TLS object goes before the socket is closed, since the shutdown above still writes to
      // that descriptor.
      SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
  }

  // Waits for the socket as the TLS layer asks, for one read or write time limit at most and never
  // past the session's deadline: a server that trickles bytes keeps each single wait short, so
  // only the deadline ends it.
  std::expected<void, ImapError> wait(int ssl_error) {
    short events = ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    // Rounds up, so a remaining 0.4 ms becomes 1 ms. Rounding down would give 0, which counts as
    // expired too early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(io_error(kTimeUp));
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min(left, io_timeout).count()));
    // Names the limit that was hit: with 2 s left and a 30 s read limit, poll waits 2 s and the
    // deadline is reported.
    if (n == 0) return std::unexpected(io_error(left <= io_timeout ? kTimeUp : "timed out"));
    // An interrupted poll counts as a finished wait. The caller repeats its TLS call and, if it
    // must wait again, comes back with the remaining time worked out afresh.
    if (n < 0 && errno != EINTR) return std::unexpected(io_error("poll failed"));
    return {};
  }

  // The outcome of one TLS call that returned `n`: done, wait and repeat, or the failure.
  std::expected<bool, ImapError> settle(int n) {
    // Must follow the TLS call directly, since it reads that call's state and the thread's error
    // queue. The queue is then emptied so that an old entry cannot colour the verdict on the next
    // call.
    int err = SSL_get_error(ssl, n);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto w = wait(err); !w) return std::unexpected(w.error());
      // False tells the caller to repeat the same TLS call now that the socket is ready.
      return false;
    }
    if (err == SSL_ERROR_SSL) return std::unexpected(ImapError{ImapFailure::Tls, "tls"});
    return std::unexpected(io_error("the connection ended"));
  }

  // The socket does not block, so SSL_connect usually needs several rounds, each one waiting in
  // the direction TLS asks for.
  std::expected<void, ImapError> handshake() {
    while (true) {
      int n = SSL_connect(ssl);
      if (n == 1) return {};
      auto again = settle(n);
      if (!again) return std::unexpected(again.error());
    }
  }

  // Adds the bytes of one successful read to `buffer`, at most 16,384 of them. The budget is
  // tested before the append, so bytes beyond it are never stored.
  std::expected<void, ImapError> fill() {
    char chunk[16384];
    while (true) {
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n > 0) {
        spent += static_cast<std::size_t>(n);
        if (spent > budget) return std::unexpected(protocol_error("reply too large"));
        buffer.append(chunk, static_cast<std::size_t>(n));
        return {};
      }
      auto again = settle(n);
      if (!again) return std::unexpected(again.error());
    }
  }

  // Only CRLF ends a line. A CR and LF split between two reads are still found, because the search
  // runs over the whole buffer again. An endless line is stopped by the budget in fill().
  std::expected<std::string, ImapError> line() {
    while (true) {
      auto end = buffer.find("\r\n");
      if (end != std::string::npos) {
        std::string out = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return out;
      }
      if (auto f = fill(); !f) return std::unexpected(f.error());
    }
  }

  std::expected<std::string, ImapError> exact(std::uint64_t n) {
    // Judged by the announced size, before reading: with the default budget a literal of
    // 20,000,000 bytes is refused at once. A smaller one is still counted by fill() together with
    // the rest of the reply.
    if (n > budget) return std::unexpected(protocol_error("literal too large"));
    while (buffer.size() < n)
      if (auto f = fill(); !f) return std::unexpected(f.error());
    std::string out = buffer.substr(0, n);
    buffer.erase(0, n);
    return out;
  }

  // Sends everything or fails. One call offers at most 1,048,576 bytes, which keeps the length
  // within int, and a partial write moves the view forward by what was taken. Any failure, the
  // deadline included, is reported as "write failed".
  std::expected<void, ImapError> write(std::string_view bytes) {
    while (!bytes.empty()) {
      // A write that must wait is repeated with the same bytes, as TLS asks.
      int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      auto again = settle(n);
      if (!again) return std::unexpected(ImapError{ImapFailure::Io, "write failed"});
    }
    return {};
  }

  // One reply line with its literals taken whole.
  std::expected<RawLine, ImapError> logical_line() {
    RawLine out;
    while (true) {
      auto part = line();
      if (!part) return std::unexpected(part.error());
      out.text += *part;
      // Looks at the new part only. If nothing follows a literal, the part is empty while out.text
      // still ends in its {5}; testing the joined text would wait for a literal that never comes.
      auto n = trailing_literal(*part);
      if (!n) return out;
      auto literal = exact(*n);
      if (!literal) return std::unexpected(literal.error());
      out.literals.push_back(std::move(*literal));
    }
  }
};

// The constructor, move and destructor are defined here because Transport is complete only in this
// file, and unique_ptr needs the full type to delete it. A moved-from session has no transport and
// must not be used.
ImapSession::ImapSession(std::unique_ptr<Transport> t) : t_(std::move(t)) {}
ImapSession::ImapSession(ImapSession&&) noexcept = default;
ImapSession::~ImapSession() = default;

// Stays in force for later commands until set again; the count of bytes spent starts over with
// each command.
void ImapSession::set_reply_budget(std::size_t bytes) { t_->budget = bytes; }

// Reads the one line a server sends before any command. The leading "*" is not cut off here,
// unlike in read_to_tag, so it is the first value. Whether the greeting welcomes or refuses is for
// the caller to judge.
std::expected<std::vector<ImapValue>, ImapError> ImapSession::read_greeting() {
  t_->spent = 0;
  auto line = t_->logical_line();
  if (!line) return std::unexpected(line.error());
  return Parser(*line).values();
}

namespace {

enum class Stop { Tagged, Continuation };

// Reads replies into `r` until the tagged one, or until a continuation request when `at_plus`;
// untagged lines are kept.
std::expected<Stop, ImapError> read_to_tag(ImapSession::Transport& t, const std::string& tag, ImapResponse& r,
                                           bool at_plus) {
  while (true) {
    auto line = t.logical_line();
    if (!line) return std::unexpected(line.error());
    const std::string& text = line->text;
    if (text.starts_with("* ")) {
      // Cutting the leading "* " removes no literal marker, so the moved literals still match by
      // order.
      RawLine rest{text.substr(2), std::move(line->literals)};
      r.untagged.push_back(Parser(rest).values());
      continue;
    }
    if (text == "+" || text.starts_with("+ ")) {
      if (at_plus) return Stop::Continuation;
      return std::unexpected(protocol_error("unexpected continuation"));
    }
    // The space after the tag matters: without it the tag A1 would also match a line that begins
    // with A12.
    if (text.starts_with(tag + " ")) {
      std::string word = text.substr(tag.size() + 1);
      word = word.substr(0, word.find(' '));
      for (auto& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // NO and BAD are not errors here: they come back in `status` for the caller to judge. Any
      // other word is a protocol error.
      if (word != "OK" && word != "NO" && word != "BAD") return std::unexpected(protocol_error("unknown tagged status"));
      r.status = word;
      return Stop::Tagged;
    }
    // One command runs at a time, so a line with another tag, or none, means the two sides are out
    // of step.
    return std::unexpected(protocol_error("unexpected reply line"));
  }
}

}  // namespace

// Sends one command and gathers its untagged replies and final status. Arguments are quoted or
// sent as literals; `verb` and `tail` go out exactly as given, so the caller supplies their
// syntax, including any space before the tail.
std::expected<ImapResponse, ImapError> ImapSession::command(std::string_view verb, const std::vector<std::string>& args,
                                                            std::string_view tail) {
  std::string tag = fmt::format("A{}", next_tag_++);
  t_->spent = 0;
  // The line up to each literal, then the literal's bytes once the server says go on.
  std::vector<std::pair<std::string, std::string>> parts;
  std::string line = tag + " " + std::string(verb);
  for (const auto& a : args) {
    if (auto q = imap_quote(a)) {
      line += " " + *q;
      continue;
    }
    // The size is in bytes, not characters. LOGIN with the arguments bob and "pä" gives the head
    // `A1 LOGIN "bob" {3}` with a three-byte literal, and `line` starts again empty for what
    // follows.
    line += fmt::format(" {{{}}}", a.size());
    parts.emplace_back(std::move(line), a);
    line.clear();
  }
  line += std::string(tail);
  ImapResponse r;
  for (const auto& [head, literal] : parts) {
    if (auto w = t_->write(head + "\r\n"); !w) return std::unexpected(w.error());
    // The literal may be sent only after the server's "+". Untagged lines that arrive meanwhile
    // are kept in the same response.
    auto stop = read_to_tag(*t_, tag, r, true);
    if (!stop) return std::unexpected(stop.error());
    // A tagged reply at this point means the server has finished with the command, so the literal
    // and the rest are not sent.
    if (*stop == Stop::Tagged) return r;
    if (auto w = t_->write(literal); !w) return std::unexpected(w.error());
  }
  // Sent even when `line` is empty after a last literal, because the CRLF is what ends the
  // command.
  if (auto w = t_->write(line + "\r\n"); !w) return std::unexpected(w.error());
  auto stop = read_to_tag(*t_, tag, r, false);
  if (!stop) return std::unexpected(stop.error());
  return r;
}

// Sends the first client response on the command line itself. `mechanism` and `initial` are
// written unquoted, so `initial` must already be encoded and hold no line end. The budget is not
// reset between rounds: all challenges share it.
std::expected<ImapResponse, ImapError> ImapSession::authenticate(std::string_view mechanism, std::string_view initial) {
  std::string tag = fmt::format("A{}", next_tag_++);
  t_->spent = 0;
  if (auto w = t_->write(fmt::format("{} AUTHENTICATE {} {}\r\n", tag, mechanism, initial)); !w)
    return std::unexpected(w.error());
  ImapResponse r;
  while (true) {
    auto stop = read_to_tag(*t_, tag, r, true);
    if (!stop) return std::unexpected(stop.error());
    if (*stop == Stop::Tagged) return r;
    // The challenge is not used: an empty answer lets the server give its verdict.
    if (auto w = t_->write("\r\n"); !w) return std::unexpected(w.error());
  }
}

// Resolves, connects, prepares TLS and shakes hands, naming the stage that failed. The session is
// returned before any IMAP line is read, so the caller must call read_greeting() first; otherwise
// the greeting lands among the first command's untagged replies.
std::expected<ImapSession, ConnectFailure> imap_connect(const std::string& host, std::uint16_t port,
                                                        const ImapTimeLimits& limits) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // This call blocks and takes no time limit from `limits`; the deadline is first consulted when
  // connecting.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    return std::unexpected(ConnectFailure{ConnectStage::Resolve});
  if (!found) return std::unexpected(ConnectFailure{ConnectStage::NoAddress});
  // From here each early return destroys the transport, which frees the TLS object and closes the
  // socket if they exist.
  auto t = std::make_unique<ImapSession::Transport>();
  t->io_timeout = limits.io_timeout;
  t->deadline = limits.deadline;
  // Only the first address is tried. The socket stays non-blocking: every wait is a poll that
  // knows the session's deadline.
  t->fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool connected = false;
  if (t->fd >= 0) {
    int rc = ::connect(t->fd, found->ai_addr, found->ai_addrlen);
    if (rc == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(limits.deadline - std::chrono::steady_clock::now());
      pollfd p{t->fd, POLLOUT, 0};
      // The test for time left comes first because poll treats a negative timeout as no limit at
      // all.
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(std::min(left, limits.connect_timeout).count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // A socket also becomes writable when connecting failed, so the real outcome is read from
        // SO_ERROR.
        connected = ::getsockopt(t->fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
  }
  ::freeaddrinfo(found);
  if (!connected) return std::unexpected(ConnectFailure{ConnectStage::Connect});

  SSL_CTX* ctx = mail_tls_context();
  if (!ctx) return std::unexpected(ConnectFailure{ConnectStage::TlsSetup});
  t->ssl = SSL_new(ctx);
  if (!t->ssl || SSL_set_fd(t->ssl, t->fd) != 1) return std::unexpected(ConnectFailure{ConnectStage::TlsSetup});
  bool ip = is_ip_literal(host);
  // The server name extension is defined for host names only, so it is left out for an address
  // literal.
  if (!ip) SSL_set_tlsext_host_name(t->ssl, host.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(t->ssl);
  // Sets the identity the certificate must carry, before the handshake that checks it. Without
  // this a valid certificate for any other host would pass. The 0 means the host name ends at its
  // NUL.
  int named = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  if (named != 1) return std::unexpected(ConnectFailure{ConnectStage::TlsSetup});
  // The verify result is tested as well as the handshake, so a certificate that failed
  // verification is refused even if the context's mode let the handshake finish.
  if (!t->handshake() || SSL_get_verify_result(t->ssl) != X509_V_OK) {
    ERR_clear_error();
    return std::unexpected(ConnectFailure{ConnectStage::Handshake});
  }
  return ImapSession(std::move(t));
}

}  // namespace velquin::mail
