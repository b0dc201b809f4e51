#include "lib/shell/env/env.h"
#include "step_streams/step_streams.h"

namespace velquin::step_streams {

namespace {

std::string text_of(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// `step`: {runId, workId, attemptId, step, attach}; `headers`: [[name, value], …] in the page's order.
Result<StepRequest> step_request_of(commands::Call& call) {
  const Json& key = call.json("step");
  const Json& headers = call.json("headers");
  const Error invalid("Запрос шага модели не принят: нужны задача, шаг, попытка и заголовки списком пар");
  if (!key.is_object() || !headers.is_array()) return fail(invalid);
  StepRequest r;
  r.run_id = text_of(key, "runId");
  r.work_id = text_of(key, "workId");
  r.attempt_id = text_of(key, "attemptId");
  r.step = text_of(key, "step");
  r.attach = key.value("attach", false) == true;
  if (r.run_id.empty() || r.work_id.empty() || r.attempt_id.empty() || r.step.empty() || r.step.size() > 1024)
    return fail(invalid);
  for (const auto& h : headers) {
    if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string()) return fail(invalid);
    r.headers.push_back({h[0].get<std::string>(), h[1].get<std::string>()});
  }
  r.url = call.text("url");
  r.body = call.text("body");
  return r;
}

// The attempt's BeginAttempt when its first request carries one: that attempt's, of that step's work
// item, and no other kernel command.
Result<std::optional<Json>> carried_admission(commands::Call& call, const StepRequest& request) {
  auto asked = call.opt_json("admit");
  if (!asked || asked->is_null()) return std::optional<Json>();
  if (!asked->is_object() || text_of(*asked, "command") != "BeginAttempt" || text_of(*asked, "workId") != request.work_id ||
      text_of(*asked, "attemptId") != request.attempt_id)
    return fail("Запрос шага модели не принят: его попытка не та, что просит допуска");
  return asked;
}

// As the page reads the kernel's word: an attempt waits while it is queued and goes nowhere when
// it is refused; any other answer lets it go.
bool admits(const Json& reply) {
  if (!reply.is_object()) return true;
  auto queued = reply.find("queued");
  auto accepted = reply.find("accepted");
  return !(queued != reply.end() && *queued == true) && !(accepted != reply.end() && *accepted == false);
}

Json opened_answer(const StepOpen& opened) { return Json{{"streamId", opened.stream_id}, {"attached", opened.attached}}; }

// The kernel's word on the attempt first; its request opens only once the attempt is admitted. The
// open's failure then is the request's, beside the admission the attempt already has.
Result<Json> admitted_open(HeldStreams& streams, const KernelRequest& admit, commands::Call& call, StepRequest request, Json asked) {
  if (!admit) return fail("not_built: допуск попытки шага модели вместе с её запросом");
  Json admission = VQ_TRY(admit(call, std::move(asked)));
  Json out = {{"admission", admission}};
  if (!admits(admission)) return out;
  auto opened = streams.open(std::move(request));
  if (!opened) out["openError"] = opened.error().message;
  else out.update(opened_answer(*opened));
  return out;
}

Json read_answer(const StepRead& read) {
  Json out = {{"data", base64_encode(read.data)}, {"next", read.next}, {"done", read.done}};
  if (read.status) {
    out["status"] = *read.status;
    Json headers = Json::object();
    for (const auto& h : read.headers) headers[h.name] = h.value;
    out["headers"] = std::move(headers);
  }
  if (read.error) out["error"] = *read.error;
  return out;
}

}  // namespace

void register_step_stream_commands(commands::CommandTable& table, std::shared_ptr<HeldStreams> streams,
                                   std::shared_ptr<StepWords> words, KernelRequest admit) {
  // An attempt's first request may carry its BeginAttempt: one round trip of the page's, not two,
  // before the model is asked.
  table.on("model_step_open", [streams, admit](commands::Call& call) -> Result<Json> {
    auto request = VQ_TRY(step_request_of(call));
    auto asked = VQ_TRY(carried_admission(call, request));
    if (asked) return admitted_open(*streams, admit, call, std::move(request), std::move(*asked));
    return opened_answer(VQ_TRY(streams->open(std::move(request))));
  });
  table.on("model_step_read", [streams](commands::Call& call) -> Result<Json> {
    auto read = VQ_TRY(streams->read(call.text("streamId"), call.u64("offset"), call.opt_flag("headSeen").value_or(false)));
    return read_answer(read);
  });
  table.on("model_step_cancel", [streams](commands::Call& call) -> Result<Json> {
    streams->cancel(call.text("streamId"));
    return Json{{"cancelled", true}};
  });
  table.on("model_step_words_keep", [words](commands::Call& call) -> Result<Json> {
    VQ_TRY_STATUS(words->keep(call.text("accountId"), call.text("runId"), call.text("workId"), call.json("parts")));
    return Json{{"kept", true}};
  });
  table.on("model_step_words_read", [words](commands::Call& call) -> Result<Json> {
    return words->read(call.text("accountId"), call.text_list("runIds"));
  });
}

void register_step_stream_commands(commands::CommandTable& table, KernelRequest admit) {
  register_step_stream_commands(table, std::make_shared<HeldStreams>(),
                                std::make_shared<StepWords>(shell::app_data_dir() / "step-words"), std::move(admit));
}

}  // namespace velquin::step_streams
