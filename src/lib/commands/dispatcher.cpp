/*
 * Serves a front-end call from its name to its answer. The dispatcher looks the name up, then
 * serves the call in place or hands it to a task, as the table entry's mode says. Serving settles
 * the arguments that came as text, reads the rest into one slot per table entry, wraps them in a
 * Call and runs the registered handler. A failure on that way becomes a rejection and ends the
 * call. The slots carry no keys: a Call finds them by their position in the table entry, so both
 * sides must keep the same order.
 */
#include <algorithm>
#include <limits>
#include <utility>

#include "lib/commands/commands.h"
#include "lib/commands/reading.h"

namespace velquin::commands {

namespace {

using reading::invalid_type;
using reading::read_text_map;
using reading::read_unsigned;

Result<Json> read_text_list(const Json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  for (const auto& item : v)
    if (!item.is_string()) return fail(invalid_type(item, "a string"));
  return v;
}

// Converts one present member to the argument's type.
Result<Json> convert(const ArgSpec& a, const Json& v) {
  switch (a.type) {
    case ArgType::Text:
      if (v.is_string()) return v;
      return fail(invalid_type(v, "a string"));
    case ArgType::Flag:
      if (v.is_boolean()) return v;
      return fail(invalid_type(v, "a boolean"));
    case ArgType::U16: return read_unsigned(v, 0xFFFF, "u16");
    case ArgType::U32: return read_unsigned(v, 0xFFFFFFFFull, "u32");
    case ArgType::U64: return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    case ArgType::F64:
      // Integers pass too: 3 becomes 3.0, and one beyond 2^53 may lose its last digits.
      if (v.is_number()) return Json(v.get<double>());
      return fail(invalid_type(v, "f64"));
    case ArgType::Json: return v;
    case ArgType::TextList: return read_text_list(v);
    // read_one moves real arrays out before it gets here, so for these two types this mainly words
    // the failure.
    case ArgType::JsonList:
    case ArgType::JsonItems:
      if (v.is_array()) return v;
      return fail(invalid_type(v, "a sequence"));
    case ArgType::TextMap: return read_text_map(v);
    case ArgType::Record: return read_record(*a.record, v);
  }
  return fail("unknown argument type");
}

bool has_text(const std::vector<platform::ArgText>& texts, std::string_view key) {
  return std::any_of(texts.begin(), texts.end(), [&](const platform::ArgText& t) { return t.key == key; });
}

// A JSON argument is moved out of the call's arguments, which are read once: a large one is not copied.
Result<std::optional<Json>> read_one(const CommandSpec& spec, const ArgSpec& a, std::optional<Json>& args,
                                     const std::vector<platform::ArgText>& texts) {
  // Tested before the missing-key check, so a required argument kept as text passes. Its slot
  // stays empty: has() gives false and json() throws, and the handler must ask arg_text() instead.
  if (has_text(texts, a.key)) return std::optional<Json>();
  // Without a JSON body even an optional argument fails; only a command that lists no arguments
  // gets past.
  if (!args)
    return fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", spec.name, a.key));
  Json* member = nullptr;
  // A body that is JSON but no object counts as having no keys: optional arguments are absent,
  // required ones fail.
  if (args->is_object()) {
    auto it = args->find(a.key);
    if (it != args->end()) member = &*it;
  }
  if (!member) {
    if (a.optional) return std::optional<Json>();
    return fail(fmt::format("command {} missing required key {}", spec.name, a.key));
  }
  // A null for a required argument goes on: type Json hands it over as a value, while Text, for
  // one, refuses it in convert.
  if (member->is_null() && a.optional) return std::optional<Json>();
  if (a.type == ArgType::Json) return std::optional<Json>(std::move(*member));
  // A list is moved too once it is one: a long chat is not copied on its way to the store.
  if ((a.type == ArgType::JsonList || a.type == ArgType::JsonItems) && member->is_array())
    return std::optional<Json>(std::move(*member));
  return std::optional<Json>(VQ_TRY(convert(a, *member)));
}

// Commands grouped by name length, up to the longest name the table has.
struct LengthIndex {
  // The index is the name's length. The pointers lead into the command table, whose entries must
  // stay where they are.
  std::vector<std::vector<const CommandSpec*>> by_length;
  LengthIndex() {
    for (const auto& c : command_table()) {
      // A 12-letter name needs index 12, hence 13 groups; the size is always one more than the
      // longest length seen.
      if (c.name.size() >= by_length.size()) by_length.resize(c.name.size() + 1);
      by_length[c.name.size()].push_back(&c);
    }
  }
};

// Turns whatever a handler throws into an error result, so that the call is still answered. This
// includes what Call's getters throw for an absent argument.
Result<Json> run_handler(const Handler& h, Call& call) {
  try {
    return h(call);
  } catch (const std::exception& e) {
    log_error("command {} failed: {}", call.spec().name, e.what());
    return fail(fmt::format("internal error in {}: {}", call.spec().name, e.what()));
  } catch (...) {
    log_error("command {} failed", call.spec().name);
    return fail(fmt::format("internal error in {}", call.spec().name));
  }
}

// Slot i belongs to spec.args[i], and an absent optional argument still takes its slot; skipping
// it would shift all later ones. The first failure in table order ends the reading. Large values
// are moved out of args, so args is spent afterwards.
Result<std::vector<std::optional<Json>>> read_owned_args(const CommandSpec& spec, std::optional<Json>& args,
                                                         const std::vector<platform::ArgText>& texts = {}) {
  std::vector<std::optional<Json>> out;
  out.reserve(spec.args.size());
  for (const auto& a : spec.args) {
    auto one = read_one(spec, a, args, texts);
    if (!one) return fail(invalid_args_text(a.key, spec.name, one.error().message));
    out.push_back(std::move(*one));
  }
  return out;
}

// The arguments the host left as text: kept for a command that reads them so, parsed into the
// arguments for any other, as if the host had parsed them.
Result<std::vector<platform::ArgText>> take_arg_texts(const CommandSpec& spec, platform::Invocation& inv) {
  std::vector<platform::ArgText> kept;
  for (auto& t : inv.arg_texts) {
    auto a = std::find_if(spec.args.begin(), spec.args.end(), [&](const ArgSpec& s) { return s.key == t.key; });
    if (a != spec.args.end() && a->type == ArgType::JsonItems) {
      kept.push_back(std::move(t));
      continue;
    }
    // A key the command doesn't list is parsed as well, so broken JSON there fails the call too.
    auto value = parse_json(t.text);
    if (!value) return fail("invalid JSON body: " + value.error().message);
    // Replaces a value already under that key; if the body is no object, the parsed value is
    // dropped.
    if (inv.args && inv.args->is_object()) (*inv.args)[t.key] = std::move(*value);
  }
  inv.arg_texts.clear();
  return kept;
}

void serve(platform::Shell& shell, const CommandTable& table, const CommandSpec& spec, platform::Invocation inv) {
  std::vector<std::optional<Json>> args;
  std::vector<platform::ArgText> texts;
  // For AsyncNoArgs whatever was sent is ignored, and every key of the Call reads as absent.
  if (spec.mode != Mode::AsyncNoArgs) {
    // Must come before the reading: parsed texts are put into inv.args, where read_owned_args
    // looks for them, and the kept ones tell it which keys to pass over.
    auto kept = take_arg_texts(spec, inv);
    if (!kept) {
      inv.respond(false, kept.error().rejection());
      return;
    }
    texts = std::move(*kept);
    auto read = read_owned_args(spec, inv.args, texts);
    if (!read) {
      inv.respond(false, read.error().rejection());
      return;
    }
    args = std::move(*read);
  }
  // The call shares ownership of the source string, which thus lives at least as long as the texts
  // taken from the invocation.
  Call call(&shell, spec, inv.caller, std::move(args), std::move(texts), inv.arg_source);
  const Handler* h = table.handler(spec.name);
  Result<Json> result = h ? run_handler(*h, call) : fail(not_built_text(spec.name));
  if (result) inv.respond(true, std::move(*result));
  else inv.respond(false, result.error().rejection());
}

}  // namespace

Result<std::vector<std::optional<Json>>> read_args(const CommandSpec& spec, const std::optional<Json>& args) {
  // Reading moves values out, so it works on a copy and the caller's arguments stay whole.
  auto copy = args;
  return read_owned_args(spec, copy);
}

const CommandSpec* find_command(std::string_view name) {
  // Built once, at the first lookup.
  static const LengthIndex index;
  if (name.size() >= index.by_length.size()) return nullptr;
  for (const CommandSpec* c : index.by_length[name.size()])
    if (c->name == name) return c;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Call

const std::optional<Json>& Call::slot(std::string_view key) const {
  // Static because a reference to it is returned.
  static const std::optional<Json> kAbsent;
  // The second bound matters when no arguments were read: args_ is then empty even if the table
  // entry lists some.
  for (std::size_t i = 0; i < spec_->args.size() && i < args_.size(); ++i)
    if (spec_->args[i].key == key) return args_[i];
  return kAbsent;
}

bool Call::has(std::string_view key) const { return slot(key).has_value(); }
std::string Call::text(std::string_view key) const { return slot(key).value().get<std::string>(); }
bool Call::flag(std::string_view key) const { return slot(key).value().get<bool>(); }
std::uint64_t Call::u64(std::string_view key) const { return slot(key).value().get<std::uint64_t>(); }
double Call::f64(std::string_view key) const { return slot(key).value().get<double>(); }
const Json& Call::json(std::string_view key) const { return slot(key).value(); }
// The slot is left holding null, not empty: has() stays true and a second take gives null. An
// unknown key or an absent argument throws.
Json Call::take_json(std::string_view key) {
  for (std::size_t i = 0; i < spec_->args.size() && i < args_.size(); ++i)
    if (spec_->args[i].key == key) return std::exchange(args_[i].value(), Json());
  throw std::bad_optional_access();
}
std::vector<std::string> Call::text_list(std::string_view key) const {
  return slot(key).value().get<std::vector<std::string>>();
}

std::optional<std::string> Call::opt_text(std::string_view key) const {
  const auto& s = slot(key);
  if (!s) return std::nullopt;
  return s->get<std::string>();
}
std::optional<bool> Call::opt_flag(std::string_view key) const {
  const auto& s = slot(key);
  if (!s) return std::nullopt;
  return s->get<bool>();
}
std::optional<std::uint64_t> Call::opt_u64(std::string_view key) const {
  const auto& s = slot(key);
  if (!s) return std::nullopt;
  return s->get<std::uint64_t>();
}
std::optional<Json> Call::opt_json(std::string_view key) const { return slot(key); }
const platform::ArgText* Call::arg_text(std::string_view key) const {
  for (const auto& t : texts_)
    if (t.key == key) return &t;
  return nullptr;
}
std::optional<std::vector<std::string>> Call::opt_text_list(std::string_view key) const {
  const auto& s = slot(key);
  if (!s) return std::nullopt;
  return s->get<std::vector<std::string>>();
}
std::optional<std::map<std::string, std::string>> Call::opt_text_map(std::string_view key) const {
  const auto& s = slot(key);
  if (!s) return std::nullopt;
  return s->get<std::map<std::string, std::string>>();
}

// ---------------------------------------------------------------------------------------------
// CommandTable

CommandTable::CommandTable() = default;

// Registering a name again replaces its earlier handler.
void CommandTable::on(std::string_view name, Handler handler) {
  if (!find_command(name)) {
    log_error("no command {} in the command table", name);
    std::abort();
  }
  handlers_[std::string(name)] = std::move(handler);
}

const Handler* CommandTable::handler(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::unbuilt() const {
  std::vector<std::string> out;
  for (const auto& c : command_table())
    if (!handlers_.contains(c.name)) out.emplace_back(c.name);
  return out;
}

bool invoke_dispatcher(platform::Shell& shell, const CommandTable& table, platform::Invocation inv) {
  const CommandSpec* spec = find_command(inv.name);
  if (!spec) return false;
  if (spec->mode == Mode::Sync) {
    serve(shell, table, *spec, std::move(inv));
    return true;
  }
  // Taken out before inv moves into the task body; afterwards the runner would sit inside the very
  // body it has to start.
  auto run = std::move(inv.run_async);
  // The shell and the table are captured by reference and must outlive the task. The body moves
  // its invocation out when run, so it can serve only once.
  auto body = [&shell, &table, spec, inv = std::move(inv)]() mutable { serve(shell, table, *spec, std::move(inv)); };
  if (run) run(std::move(body));
  else shell.runtime().spawn(std::move(body));
  return true;
}

}  // namespace velquin::commands
