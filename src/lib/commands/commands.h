// The command interface: the table of every command the front end can invoke, the reading of
// named arguments and payload records, and the dispatcher that runs a handler at once or as a
// task and answers the call.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "app_framework/app_framework.h"
#include "platform/platform.h"

namespace velquin::commands {

// ---------------------------------------------------------------------------------------------
// Payload records

enum class FieldType {
  Text,        // a JSON string
  Flag,        // true or false
  Json,        // any value but null, kept whole
  U32,         // an integer in 0..2^32-1
  Record,      // a nested record
  RecordList,  // an array of nested records; an absent key gives []
  TextMap,     // an object whose values are strings
};

enum class Presence { Optional, Required, Defaulted };

struct RecordSpec;

struct FieldSpec {
  std::string_view key;
  FieldType type;
  Presence presence;
  const RecordSpec* nested = nullptr;
};

struct RecordSpec {
  std::string_view name;  // "AuthPayload"; texts say "struct AuthPayload"
  std::span<const FieldSpec> fields;
};

// Reads a record in object or array form. The result is an object holding only the fields
// that are present (nested records in the same form); the error is the reader's failure text.
Result<Json> read_record(const RecordSpec& spec, const Json& value);

// The words for a JSON value in failure texts: "integer `5`", "string \"x\"", "map", …
std::string found_words(const Json& value);

// The records the commands take whole.
namespace records {
extern const RecordSpec SecretPayload;
extern const RecordSpec AuthPayload;
extern const RecordSpec AuthProfilePayload;
extern const RecordSpec RegisterPayload;
extern const RecordSpec RegistrationLegalChoice;
extern const RecordSpec AccountApiPayload;
extern const RecordSpec NotesApiPayload;
extern const RecordSpec DesignApiPayload;
extern const RecordSpec DrawApiPayload;
extern const RecordSpec DesignEditorPayload;
extern const RecordSpec RuntimeOptions;
extern const RecordSpec LocalMcpStartPayload;
extern const RecordSpec TrayState;
extern const RecordSpec TrayModel;
extern const RecordSpec EditMenuLabels;
extern const RecordSpec ShortcutsPayload;
}  // namespace records

// Typed access to a read record (the object `read_record` gives).
std::optional<std::string> field_text(const Json& record, std::string_view key);
std::optional<bool> field_flag(const Json& record, std::string_view key);
std::optional<Json> field_json(const Json& record, std::string_view key);
std::optional<std::uint32_t> field_u32(const Json& record, std::string_view key);

// ---------------------------------------------------------------------------------------------
// The command table

enum class Mode { Sync, Async, AsyncNoArgs };

enum class ArgType {
  Text,
  Flag,
  U16,
  U32,
  U64,
  F64,
  Json,      // any value; a required one passes null on, an optional one reads null as absent
  TextList,
  JsonList,
  JsonItems,  // a list, which a host may leave as the texts of its items (Call::arg_text)
  TextMap,
  Record,
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;
  const RecordSpec* record = nullptr;
};

struct CommandSpec {
  std::string_view name;
  Mode mode;
  int subsystem;
  std::span<const ArgSpec> args;
};

std::span<const CommandSpec> command_table();
// Matches a name whole and case-sensitively; names of a length no command has are refused
// before any comparison.
const CommandSpec* find_command(std::string_view name);

// ---------------------------------------------------------------------------------------------
// A call being served: the arguments already read by the command's table entry.

class Call {
 public:
  Call(platform::Shell* shell, const CommandSpec& spec, platform::Caller caller, std::vector<std::optional<Json>> args,
       std::vector<platform::ArgText> texts = {}, std::shared_ptr<const std::string> texts_source = {})
      : shell_(shell), spec_(&spec), caller_(std::move(caller)), args_(std::move(args)), texts_(std::move(texts)),
        texts_source_(std::move(texts_source)) {}

  const CommandSpec& spec() const { return *spec_; }
  const platform::Caller& caller() const { return caller_; }
  platform::Shell& shell() const { return *shell_; }
  template <class T>
  T& state() const {
    return shell_->states().get<T>();
  }

  bool has(std::string_view key) const;
  // Required arguments: present by the time a handler runs.
  std::string text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  double f64(std::string_view key) const;
  const Json& json(std::string_view key) const;
  // Moves a required JSON argument out of the call, for a handler that hands it on whole: a large
  // one is then not copied. The call reads as null for that key afterwards.
  Json take_json(std::string_view key);
  std::vector<std::string> text_list(std::string_view key) const;
  // Optional arguments.
  std::optional<std::string> opt_text(std::string_view key) const;
  std::optional<bool> opt_flag(std::string_view key) const;
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;
  std::optional<Json> opt_json(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_text_list(std::string_view key) const;
  std::optional<std::map<std::string, std::string>> opt_text_map(std::string_view key) const;
  // A JsonItems argument the host left as its items' texts; null when it came as a value (json()).
  const platform::ArgText* arg_text(std::string_view key) const;

 private:
  const std::optional<Json>& slot(std::string_view key) const;
  platform::Shell* shell_;
  const CommandSpec* spec_;
  platform::Caller caller_;
  std::vector<std::optional<Json>> args_;
  std::vector<platform::ArgText> texts_;
  std::shared_ptr<const std::string> texts_source_;
};

// A handler's answer: a JSON result, or an error whose rejection value is sent.
using Handler = std::function<Result<Json>(Call&)>;

// Reads the arguments of one call by its table entry; the error text is the one the front end
// sees ("invalid args `{key}` for command `{name}`: {failure}").
Result<std::vector<std::optional<Json>>> read_args(const CommandSpec& spec, const std::optional<Json>& args);

// Handlers by command name. Subsystems register theirs; a command without one answers that its
// part of the program is not built yet.
class CommandTable {
 public:
  CommandTable();
  // Registers the handler of a command of the table; an unknown name is a programming error.
  void on(std::string_view name, Handler handler);
  const Handler* handler(std::string_view name) const;
  // Names of the table that have no handler yet.
  std::vector<std::string> unbuilt() const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

// The single entry point of the application's own commands. True when the name is in the table
// (the call is then answered, now or from its task); false when it is not (the caller rejects
// with "Command {name} not found").
bool invoke_dispatcher(platform::Shell& shell, const CommandTable& table, platform::Invocation invocation);

}  // namespace velquin::commands
