#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstring>

#include "loopback_http/loopback_http.h"

namespace velquin::loopback_http {

namespace {

constexpr std::size_t kBufferSize = 8192;

using Clock = std::chrono::steady_clock;

// Buffered reads from a socket with a time limit on every wait for data and one on them all.
class SocketReader {
 public:
  SocketReader(int fd, std::chrono::milliseconds timeout, Clock::time_point deadline)
      : fd_(fd), timeout_(timeout), deadline_(deadline) {}

  // Reads up to and including "\n", or to the end of the stream. A line that grows past `max`
  // bytes without its end fails with `too_long`, so a client never makes us hold more.
  Result<std::string> line(std::size_t max, std::string_view too_long) {
    std::string out;
    for (;;) {
      if (pos_ == len_) {
        auto got = VQ_TRY(fill());
        if (got == 0) break;
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
      if (out.size() + take > max) return fail(std::string(too_long));
      out.append(start, take);
      pos_ += take;
      if (nl) break;
    }
    if (!valid_utf8(out)) return fail("stream did not contain valid UTF-8");
    return out;
  }

  // Appends exactly `n` bytes to `out`, growing it only as data arrives.
  Status exact(std::size_t n, std::string& out) {
    while (n > 0) {
      if (pos_ == len_) {
        auto got = VQ_TRY(fill());
        if (got == 0) return fail("failed to fill whole buffer");
      }
      std::size_t take = std::min(n, len_ - pos_);
      out.append(buf_ + pos_, take);
      pos_ += take;
      n -= take;
    }
    return {};
  }

 private:
  Result<std::size_t> fill() {
    pos_ = len_ = 0;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return fail("request took too long");
      // What has come already is taken without a wait.
      ssize_t n = ::recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK) return fail(errno_text(errno));
      if (n < 0) {
        bool whole = left < timeout_;
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min(left, timeout_).count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return fail(errno_text(errno));
        if (ready == 0) return fail(whole ? "request took too long" : "read timed out");
        n = ::read(fd_, buf_, sizeof buf_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text(errno));
      }
      len_ = static_cast<std::size_t>(n);
      return len_;
    }
  }

  int fd_;
  std::chrono::milliseconds timeout_;
  Clock::time_point deadline_;
  char buf_[kBufferSize];
  std::size_t pos_ = 0, len_ = 0;
};

std::string strip_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    std::size_t b = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// Unsigned decimal with one optional leading "+", as a strict integer parser reads it.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<std::uint64_t> parse_chunk_size(std::string_view s) {
  if (s.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
  if (digits.empty()) return fail("invalid digit found in string");
  std::uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return fail("invalid digit found in string");
    if (v > (UINT64_MAX >> 4)) return fail("number too large to fit in target type");
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

// The body's bytes as they are taken from the server's budget; all given back with the request.
class BudgetShare {
 public:
  explicit BudgetShare(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  ~BudgetShare() {
    if (budget_) budget_->give(held_);
  }
  Status take(std::size_t n) {
    if (!budget_ || n == 0) return {};
    if (n > budget_->total()) return fail(Error(std::string(kBodyTooLarge), "request body too large"));
    if (!budget_->take(n)) return fail(Error(std::string(kBodiesBusy), "too many request bodies held at once"));
    held_ += n;
    return {};
  }
  // Makes room in the body for `need` bytes, charged as the buffer that holds them (times the
  // server's charge per byte); while the buffer moves, the old one and the new one are both held.
  Status cover(std::string& body, std::size_t need, const RequestLimits& limits) {
    if (need <= covered_) return {};
    const std::size_t grown = std::min(std::max(need, covered_ * 2), limits.body);
    VQ_TRY_STATUS(take(grown * limits.body_charge));
    body.reserve(grown);
    give(covered_ * limits.body_charge);
    covered_ = grown;
    return {};
  }

 private:
  void give(std::size_t n) {
    n = std::min(n, held_);
    if (budget_) budget_->give(n);
    held_ -= n;
  }

  std::shared_ptr<BodyBudget> budget_;
  std::size_t held_ = 0;
  std::size_t covered_ = 0;  // the body's bytes the charge covers
};

Status read_chunked(SocketReader& in, const RequestLimits& limits, std::string& body, BudgetShare& share) {
  for (;;) {
    std::string line = VQ_TRY(in.line(limits.chunk_line, "chunk size line too long"));
    std::string text = trim_unicode(line);
    std::string_view size_text = text;
    if (auto semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
    std::uint64_t size = VQ_TRY(parse_chunk_size(size_text));
    if (size == 0) {
      std::size_t trailer = 0;
      for (;;) {
        std::string t = VQ_TRY(in.line(limits.trailer - std::min(trailer, limits.trailer), "trailer too large"));
        trailer += t.size();
        if (t.size() < 3) return {};
      }
    }
    if (size > limits.body - body.size()) return fail(Error(std::string(kBodyTooLarge), "request body too large"));
    VQ_TRY_STATUS(share.cover(body, body.size() + static_cast<std::size_t>(size), limits));
    VQ_TRY_STATUS(in.exact(static_cast<std::size_t>(size), body));
    std::string crlf;
    VQ_TRY_STATUS(in.exact(2, crlf));
  }
}

}  // namespace

bool BodyBudget::take(std::size_t n) {
  std::lock_guard lk(mu_);
  if (n > total_ - held_) return false;
  held_ += n;
  return true;
}

void BodyBudget::give(std::size_t n) {
  std::lock_guard lk(mu_);
  held_ -= std::min(n, held_);
}

std::size_t BodyBudget::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

Result<ProxyRequest> read_proxy_request(int fd, const RequestLimits& limits) {
  auto reader = std::make_unique<SocketReader>(fd, limits.read_timeout, Clock::now() + limits.request_deadline);
  SocketReader& in = *reader;

  std::string request_line = VQ_TRY(in.line(limits.request_line, "request line too long"));
  auto parts = words(request_line);
  if (parts.empty()) return fail("empty request");
  if (parts.size() < 2) return fail("no path");
  ProxyRequest req;
  req.method = std::string(parts[0]);
  req.path = std::string(parts[1]);

  std::size_t head = 0;
  for (;;) {
    // A line longer than what is left of the budget could only push the count over it.
    std::string raw = VQ_TRY(in.line(limits.head - head + 1, kHeadTooLarge));
    if (raw.empty()) return fail(std::string(kHeadTooLarge));
    head += raw.size();
    if (head > limits.head) return fail(std::string(kHeadTooLarge));
    std::string line = strip_line_end(std::move(raw));
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    req.headers.push_back({trim_unicode(std::string_view(line).substr(0, colon)),
                           trim_unicode(std::string_view(line).substr(colon + 1))});
  }

  if (limits.accept_head && !limits.accept_head(req))
    return fail(Error(std::string(kHeadRefused), "request refused before its body"));

  auto share = std::make_shared<BudgetShare>(limits.bodies);
  req.budget_share = share;
  for (const auto& h : req.headers) {
    if (!iequals_ascii(h.name, "transfer-encoding")) continue;
    if (is_chunked_transfer(h.value)) {
      VQ_TRY_STATUS(read_chunked(in, limits, req.body, *share));
      return req;
    }
    break;
  }
  if (const HttpHeader* cl = find_header(req.headers, "content-length")) {
    if (auto n = parse_decimal(cl->value)) {
      if (*n > limits.body) return fail(Error(std::string(kBodyTooLarge), "request body too large"));
      // Taken whole before a byte is read: a caller announcing more than is left waits for nothing,
      // and the buffer never grows past what was counted.
      VQ_TRY_STATUS(share->cover(req.body, static_cast<std::size_t>(*n), limits));
      VQ_TRY_STATUS(in.exact(static_cast<std::size_t>(*n), req.body));
    }
  }
  return req;
}

}  // namespace velquin::loopback_http
