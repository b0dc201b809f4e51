/*
 * Carries model replies from the HTTP client to the kernel as streams that are opened, read piece
 * by piece and cancelled by id. Opening enters the stream in the table, starts a detached thread
 * for the exchange and waits for the head. A read takes the single held piece, which lets the
 * exchange go on. The stream's mutex guards its state, and one condition variable wakes both
 * sides. The table lock and a stream's mutex are not held together here: a stream is unlocked
 * before it is removed from the table.
 */
#include "agent_background/service.h"

namespace velquin::agent_background {

namespace {

constexpr std::string_view kHeadNames[] = {"content-type", "retry-after", "x-request-id", "request-id"};

// Tab and the bytes 32 to 126 pass, so a value with a line break or a non-ASCII byte is left out
// of the reply.
bool printable_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

Json head_headers(const std::vector<HttpHeader>& headers) {
  Json out = Json::object();
  for (const auto& h : headers) {
    // Names are compared in lower case, and the first printable value of a repeated header wins.
    std::string name = to_lower_ascii(h.name);
    for (auto wanted : kHeadNames)
      if (name == wanted && !out.contains(name) && printable_header_value(h.value)) out[name] = h.value;
  }
  return out;
}

// The exchange of one stream, on a thread of its own: it hands the head and then one body piece
// at a time to the stream, waiting until a read has taken the last one.
void run_stream_exchange(std::shared_ptr<NativeRequestService> service, std::shared_ptr<InferenceStream> stream,
                         HttpRequest request) {
  const std::size_t max_piece = service->env.settings.max_piece;
  request.on_body = [&](const HttpBodyPiece& got) {
    std::unique_lock lk(stream->mu);
    if (stream->cancelled) return false;
    // The first call publishes the head, which releases the waiting open. If no call comes, the
    // head is taken from the finished response after send returns.
    if (!stream->head) {
      stream->head = true;
      stream->status = got.status;
      if (got.headers) stream->headers = *got.headers;
      stream->cv.notify_all();
    }
    // The stream is not marked cancelled, so a read can still take the piece already held before
    // it meets the limit.
    if (got.data.size() > max_piece) {
      stream->oversized = true;
      stream->cv.notify_all();
      return false;
    }
    // Holds the provider back: while the first piece is unread, the second waits here, so the
    // stream stores at most one. A cancel also ends the wait.
    stream->cv.wait(lk, [&] { return stream->cancelled || !stream->piece; });
    if (stream->cancelled) return false;
    stream->piece = std::string(got.data);
    stream->cv.notify_all();
    return true;
  };
  request.keep_going = [&] {
    std::lock_guard lk(stream->mu);
    return !stream->cancelled;
  };
  auto sent = service->http.send(request);
  std::lock_guard lk(stream->mu);
  if (sent) {
    if (!stream->head) {
      stream->head = true;
      stream->status = sent->status;
      stream->headers = sent->headers;
    }
    // A piece may still be held at this point; the reader takes it before it reports the end.
    stream->ended = true;
  } else if (!stream->cancelled && !stream->oversized) {
    // A cancel or an oversized piece stops the exchange from this side, so neither counts as the
    // provider's failure. The code tells a reply that broke off after its head from one that never
    // began.
    stream->failure = stream->head ? "incomplete_stream" : "provider_unavailable";
  }
  stream->cv.notify_all();
}

}  // namespace

namespace {

// Removes `id` from the table when it still names this stream.
void forget_stream(NativeRequestService& s, const std::string& id, const std::shared_ptr<InferenceStream>& stream) {
  auto table = s.streams.lock();
  auto it = table->find(id);
  // The id may have been freed and opened again meanwhile; comparing the pointers keeps the newer
  // stream in the table.
  if (it != table->end() && it->second == stream) table->erase(it);
}

}  // namespace

Result<Json> NativeRequestService::open_inference_stream(const Json& payload) {
  auto id = VQ_TRY(required_text_arg(payload, "id"));
  if (closed) return fail(native_error("aborted"));
  {
    // Requests run on several threads, so a cancel can overtake its open; the remembered id turns
    // that open away.
    auto set = cancelled_ids.lock();
    if (set.poisoned()) return fail(native_error("native_unavailable"));
    if (set->contains(id)) return fail(native_error("aborted"));
  }
  if (id.size() > kMaxStreamId) return fail(native_error("native_invalid_request"));
  auto prepared = VQ_TRY(prepare_inference_request(payload, env));
  auto stream = std::make_shared<InferenceStream>();
  {
    auto table = streams.lock();
    if (table.poisoned()) return fail(native_error("native_unavailable"));
    // Checked again under the table lock: close sets the flag before it lists the table, so either
    // the flag is seen here or close finds the new stream.
    if (closed) return fail(native_error("aborted"));
    {
      // A cancel stores the id, while the set has room, before it looks in the table. With the
      // table locked, the id is either seen here or the cancel finds the stream once it is
      // entered.
      auto set = cancelled_ids.lock();
      if (set.poisoned()) return fail(native_error("native_unavailable"));
      if (set->contains(id)) return fail(native_error("aborted"));
    }
    if (table->contains(id)) return fail(native_error("native_request_already_sent"));
    if (table->size() >= env.settings.max_streams) return fail(native_error("native_busy"));
    table->emplace(id, stream);
  }
  try {
    std::thread(run_stream_exchange, shared_from_this(), stream, build_inference_http_request(prepared)).detach();
  } catch (const std::system_error&) {
    // No thread will serve this entry, so its id and its place under max_streams are given back.
    forget_stream(*this, id, stream);
    return fail(native_error("provider_unavailable"));
  }

  std::unique_lock lk(stream->mu);
  bool settled = stream->cv.wait_for(lk, env.settings.head_timeout,
                                     [&] { return stream->cancelled || stream->head || stream->failure; });
  std::string_view code;
  // A cancel outranks a timeout. A wait that settled without a head can then only mean that the
  // exchange failed.
  if (stream->cancelled) code = "aborted";
  else if (!settled) code = "inference_timeout";
  else if (!stream->head) code = "provider_unavailable";
  if (!code.empty()) {
    stream->cancelled = true;  // the exchange stops too
    stream->cv.notify_all();
    lk.unlock();
    forget_stream(*this, id, stream);
    return fail(native_error(code));
  }
  // An HTTP error status is still a successful open: the kernel gets the number here and the error
  // body through reads.
  return Json{{"status", stream->status}, {"headers", head_headers(stream->headers)}};
}

Result<Json> NativeRequestService::read_inference_stream(const Json& payload) {
  auto id = VQ_TRY(required_text_arg(payload, "id"));
  std::shared_ptr<InferenceStream> stream;
  {
    auto table = streams.lock();
    if (table.poisoned()) return fail(native_error("native_unavailable"));
    auto it = table->find(id);
    if (it == table->end()) return fail(native_error("native_stream_missing"));
    stream = it->second;
  }
  // Reads of one stream take turns, so two of them never wait for the same piece.
  std::lock_guard one_read(stream->read_mu);
  std::unique_lock lk(stream->mu);
  if (stream->cancelled) return fail(native_error("aborted"));
  if (!stream->head) return fail(native_error("native_stream_missing"));
  bool settled = stream->cv.wait_for(lk, env.settings.piece_timeout, [&] {
    return stream->cancelled || stream->piece || stream->oversized || stream->failure || stream->ended;
  });
  if (stream->cancelled) return fail(native_error("aborted"));
  // A timeout leaves the stream as it was, so a later read may still get the piece.
  if (!settled) return fail(native_error("inference_timeout"));
  // The held piece goes before the other outcomes, so the last data is delivered before an end, a
  // failure or the limit is reported.
  if (stream->piece) {
    std::string data = std::move(*stream->piece);
    stream->piece.reset();
    stream->cv.notify_all();
    // A piece can end in the middle of a UTF-8 character, which a JSON text cannot hold, so the
    // bytes travel as base64.
    return Json{{"done", false}, {"data", base64_encode(data)}};
  }
  if (stream->oversized) {
    // What follows a dropped piece would be a body with a hole in it: the stream ends here.
    stream->cancelled = true;
    stream->cv.notify_all();
    lk.unlock();
    forget_stream(*this, id, stream);
    return fail(native_error("native_output_limit"));
  }
  if (stream->failure) return fail(native_error(*stream->failure));
  lk.unlock();
  forget_stream(*this, id, stream);
  return Json{{"done", true}};
}

Result<Json> NativeRequestService::cancel_inference_stream(const Json& payload) {
  auto id = VQ_TRY(required_text_arg(payload, "id"));
  // Succeeds for an unknown id as well, which covers a cancel that comes before its open.
  cancel_native_stream(id);
  return Json{{"cancelled", true}};
}

}  // namespace velquin::agent_background
