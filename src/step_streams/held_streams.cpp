#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include "step_streams/step_streams.h"

namespace velquin::step_streams {

namespace {

// The headers the page's model client reads of an answer.
constexpr std::string_view kAnswerHeaders[] = {"content-type", "retry-after", "x-request-id", "request-id"};
// How often a stream's thread looks whether it is still read, while it waits for the provider or
// holds a finished answer.
constexpr auto kLook = std::chrono::seconds(1);

std::vector<HttpHeader> answer_headers(const std::vector<HttpHeader>& headers) {
  std::vector<HttpHeader> out;
  for (const auto& h : headers) {
    std::string name = to_lower_ascii(h.name);
    bool wanted = std::find(std::begin(kAnswerHeaders), std::end(kAnswerHeaders), name) != std::end(kAnswerHeaders);
    bool printable = std::all_of(h.value.begin(), h.value.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
    bool first = std::none_of(out.begin(), out.end(), [&](const HttpHeader& o) { return o.name == name; });
    if (wanted && printable && first) out.push_back({name, h.value});
  }
  return out;
}

Result<std::string> new_stream_id() {
  auto bytes = random_bytes(16);
  if (!bytes) return fail("Не удалось начать поток модели: " + bytes.error().message);
  return hex_encode(*bytes);
}

}  // namespace

// One step's answer as it arrives, read by as many pages as take the step.
struct Held {
  std::string id;
  std::string run_id;
  std::string step;
  std::string url;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> status;
  std::vector<HttpHeader> headers;
  std::string bytes;
  bool ended = false;
  std::optional<std::string> failure;
  bool cancelled = false;
  // A reader has had it to its end: no page takes it up again, and it goes soon.
  bool read_to_end = false;
  int reading = 0;
  Clock::time_point last_read;

  bool settled() const { return ended || failure || cancelled; }
  // The same step asked by a page that took its run back may read this from its start.
  bool attachable() const { return !failure && !cancelled && !read_to_end; }
};

struct HeldStreams::Shared {
  StepStreamSettings settings;
  HttpClient http;
  Guarded<std::map<std::string, std::shared_ptr<Held>, std::less<>>> table;
  std::atomic<std::size_t> held_bytes{0};

  explicit Shared(StepStreamSettings s)
      : settings(std::move(s)),
        http(HttpClientOptions{std::chrono::hours(24), settings.connect_timeout}, settings.extra_root_pem) {}

  Clock::time_point now() const { return settings.clock(); }

  // Nobody reads it and nobody has for a while: the hold's time, or a shorter one once a reader
  // has had it whole. Called with the stream's lock held.
  bool unread(const Held& h) const {
    return h.reading == 0 && now() - h.last_read >= (h.read_to_end ? settings.drained_hold : settings.unread_hold);
  }

  std::shared_ptr<Held> find(std::string_view id) {
    auto lock = table.lock();
    auto it = lock->find(id);
    return it == lock->end() ? nullptr : it->second;
  }

  void forget(const std::shared_ptr<Held>& h) {
    auto lock = table.lock();
    auto it = lock->find(h->id);
    if (it != lock->end() && it->second == h) lock->erase(it);
  }

  // Keeps a piece of the answer; false stops the exchange.
  bool take(Held& h, const HttpBodyPiece& piece) {
    std::lock_guard lk(h.mu);
    if (h.cancelled || unread(h)) return false;
    if (!h.status) {
      h.status = piece.status;
      if (piece.headers) h.headers = answer_headers(*piece.headers);
    }
    if (h.bytes.size() + piece.data.size() > settings.max_stream_bytes ||
        held_bytes.load() + piece.data.size() > settings.max_held_bytes) {
      h.failure = "response_limit";
      h.cv.notify_all();
      return false;
    }
    held_bytes.fetch_add(piece.data.size());
    h.bytes.append(piece.data);
    h.cv.notify_all();
    return true;
  }

  void exchange(const std::shared_ptr<Held>& h, HttpRequest request) {
    request.on_head_piece = [&](const HttpBodyPiece& piece) { return take(*h, piece); };
    request.on_body = [&](const HttpBodyPiece& piece) { return take(*h, piece); };
    request.keep_going = [&] {
      std::lock_guard lk(h->mu);
      return !h->cancelled && !unread(*h);
    };
    auto sent = http.send(request);
    std::lock_guard lk(h->mu);
    if (sent && !h->status) {
      h->status = sent->status;
      h->headers = answer_headers(sent->headers);
    }
    if (sent) h->ended = true;
    else if (!h->failure && !h->cancelled)
      h->failure = !h->status ? (sent.error().code == kHttpTimeout ? "inference_timeout" : "provider_unavailable")
                   : sent.error().code == kHttpTimeout ? "inference_timeout"
                                                       : "incomplete_stream";
    h->cv.notify_all();
  }

  // The finished answer stays until it is stopped or nobody reads it any more.
  void hold(const std::shared_ptr<Held>& h) {
    std::unique_lock lk(h->mu);
    while (!h->cancelled && !unread(*h)) h->cv.wait_for(lk, kLook);
  }

  void run(std::shared_ptr<Held> h, HttpRequest request) {
    exchange(h, std::move(request));
    hold(h);
    forget(h);
    std::lock_guard lk(h->mu);
    held_bytes.fetch_sub(h->bytes.size());
    h->bytes.clear();
    h->bytes.shrink_to_fit();
    h->cancelled = true;
    h->cv.notify_all();
  }

  // Makes room among the streams held: those a reader has had whole go first, the longest read first;
  // they stay only for a second reader of the same answer. Called with the table's lock held.
  void drop_drained(std::map<std::string, std::shared_ptr<Held>, std::less<>>& table) {
    std::vector<std::pair<Clock::time_point, std::string>> drained;
    for (auto& [id, h] : table) {
      std::lock_guard lk(h->mu);
      if (h->read_to_end) drained.emplace_back(h->last_read, id);
    }
    std::sort(drained.begin(), drained.end());
    for (const auto& [at, id] : drained) {
      if (table.size() < settings.max_streams) break;
      auto it = table.find(id);
      std::shared_ptr<Held> h = it->second;
      table.erase(it);
      std::lock_guard lk(h->mu);
      h->cancelled = true;
      h->cv.notify_all();
    }
  }

  std::shared_ptr<Held> attachable(const StepRequest& r) {
    auto lock = table.lock();
    for (auto& [id, h] : *lock) {
      std::lock_guard lk(h->mu);
      if (h->run_id == r.run_id && h->step == r.step && h->url == r.url && h->attachable() && !unread(*h)) {
        h->last_read = now();
        return h;
      }
    }
    return nullptr;
  }
};

HeldStreams::HeldStreams(StepStreamSettings settings) : shared_(std::make_shared<Shared>(std::move(settings))) {}

HeldStreams::~HeldStreams() {
  std::vector<std::shared_ptr<Held>> all;
  {
    auto lock = shared_->table.lock();
    for (auto& [id, h] : *lock) all.push_back(h);
  }
  for (auto& h : all) {
    std::lock_guard lk(h->mu);
    h->cancelled = true;
    h->cv.notify_all();
  }
}

Result<StepOpen> HeldStreams::open(StepRequest request) {
  auto outgoing = VQ_TRY(outgoing_request(request, shared_->settings));
  if (request.attach)
    if (auto held = shared_->attachable(request)) return StepOpen{held->id, true};
  auto h = std::make_shared<Held>();
  h->id = VQ_TRY(new_stream_id());
  h->run_id = std::move(request.run_id);
  h->step = std::move(request.step);
  h->url = std::move(request.url);
  h->last_read = shared_->now();
  {
    auto lock = shared_->table.lock();
    if (lock->size() >= shared_->settings.max_streams) shared_->drop_drained(*lock);
    if (lock->size() >= shared_->settings.max_streams)
      return fail("Слишком много ответов моделей идёт сразу: дождитесь конца одного из них");
    lock->emplace(h->id, h);
  }
  try {
    std::thread([shared = shared_, h, outgoing = std::move(outgoing)]() mutable { shared->run(h, std::move(outgoing)); })
        .detach();
  } catch (const std::system_error& e) {
    shared_->forget(h);
    return fail(std::string("Не удалось начать поток модели: ") + e.what());
  }
  return StepOpen{h->id, false};
}

Result<StepRead> HeldStreams::read(std::string_view stream_id, std::uint64_t offset, bool head_seen) {
  auto h = shared_->find(stream_id);
  if (!h) return fail(Error("stream_missing", "Поток ответа модели уже закрыт"));
  std::unique_lock lk(h->mu);
  if (offset > h->bytes.size()) return fail(Error("stream_missing", "Поток ответа модели уже закрыт"));
  ++h->reading;
  h->last_read = shared_->now();
  h->cv.wait_for(lk, shared_->settings.read_wait,
                 [&] { return h->bytes.size() > offset || h->settled() || (!head_seen && h->status); });
  --h->reading;
  h->last_read = shared_->now();
  if (h->cancelled) return fail(Error("stream_missing", "Поток ответа модели уже закрыт"));
  StepRead out;
  out.status = h->status;
  out.headers = h->headers;
  std::size_t take = std::min<std::size_t>(h->bytes.size() - offset, shared_->settings.max_read_bytes);
  out.data = h->bytes.substr(offset, take);
  out.next = offset + take;
  bool whole = out.next == h->bytes.size();
  if (whole && h->failure) out.error = h->failure;
  out.done = whole && h->ended;
  if (out.done || out.error) {
    h->read_to_end = true;
    h->cv.notify_all();
  }
  return out;
}

void HeldStreams::cancel(std::string_view stream_id) {
  auto h = shared_->find(stream_id);
  if (!h) return;
  shared_->forget(h);
  std::lock_guard lk(h->mu);
  h->cancelled = true;
  h->cv.notify_all();
}

std::size_t HeldStreams::held() const { return shared_->table.lock()->size(); }

void HeldStreams::sweep() {
  std::vector<std::shared_ptr<Held>> all;
  {
    auto lock = shared_->table.lock();
    for (auto& [id, h] : *lock) all.push_back(h);
  }
  for (auto& h : all) {
    std::lock_guard lk(h->mu);
    if (shared_->unread(*h)) h->cv.notify_all();
  }
}

}  // namespace velquin::step_streams
