/*
 * Checks how read_record turns JSON into the record a RecordSpec describes, and how found_words
 * names a value in failure texts. Each case parses its input, reads it by the spec and compares
 * either the resulting record or the failure message. Records come in two forms, an object with
 * named fields or an array with fields by position, and the rules for leaving fields out differ
 * between them. The message texts are compared whole, so any change of wording shows up here.
 */
#include <gtest/gtest.h>

#include "lib/commands/commands.h"

namespace velquin::commands {
namespace {

struct RecordCase {
  // Points at a spec from the records namespace; the case does not own it.
  const RecordSpec* spec;
  std::string input;     // JSON text
  std::string expected;  // the read record as JSON text, or the failure text
  // Decides how expected is read: as the failure message when true, as JSON text when false.
  bool fails = false;
};

// Names a failing case by its record and input. It has to stay in the namespace of RecordCase,
// where GoogleTest looks for it.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.spec->name << " " << c.input; }

// Empty fixture that gives TEST_P its parameter type.
class RecordReading : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordReading, ReadsObjectAndArrayFormsByTheRules) {
  const auto& c = GetParam();
  auto read = read_record(*c.spec, Json::parse(c.input));
  if (c.fails) {
    // The streamed part is evaluated only when the assertion fails, that is when a record was
    // read, so the dereference is valid there. The success branch uses error() in the same way.
    ASSERT_FALSE(read.has_value()) << read->dump();
    EXPECT_EQ(read.error().message, c.expected);
  } else {
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // Compares parsed values, so spacing in the expected text does not matter.
    EXPECT_EQ(*read, Json::parse(c.expected));
  }
}

using namespace records;
// Null optional fields are dropped from the result and unknown keys ignored. In an array they
// still need their place: ["draw",null] reads, ["draw"] does not. Some trailing fields may be left
// out, as in ["k","v"] for the three-field SecretPayload. The number in "invalid length" is the
// position of the first field that is missing and required, not always the input's size:
// [true,null] for TrayState passes over position 2, models, and fails at 3, labels. Models may be
// absent but not null. 4294967296 is one above the u32 maximum, hence an invalid value; 1.5 is an
// invalid type.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordReading,
    ::testing::Values(
        RecordCase{&SecretPayload, "{}", "{}"},
        RecordCase{&SecretPayload, R"({"key":"k","value":null})", R"({"key":"k"})"},
        RecordCase{&SecretPayload, R"(["k","v"])", R"({"key":"k","value":"v"})"},
        RecordCase{&SecretPayload, R"(["k"])", "invalid length 1, expected struct SecretPayload with 3 elements", true},
        RecordCase{&SecretPayload, R"(["a","b","c","d"])", "invalid length 4, expected fewer elements in array", true},
        RecordCase{&AuthPayload, "[]", "invalid length 0, expected struct AuthPayload with 5 elements", true},
        RecordCase{&AuthPayload, R"([null,null,"e",null])", "invalid length 4, expected struct AuthPayload with 5 elements",
                   true},
        RecordCase{&AuthPayload, R"([null,null,"e",null,null])", R"({"email":"e"})"},
        RecordCase{&AuthPayload, R"({"mfaCode":1,"code":2})", "invalid type: integer `2`, expected a string", true},
        RecordCase{&AuthPayload, R"({"Email":"x","login_hint":"y"})", "{}"},
        RecordCase{&AuthPayload, R"({"email":""})", R"({"email":""})"},
        RecordCase{&AuthProfilePayload, "null", "invalid type: null, expected struct AuthProfilePayload", true},
        RecordCase{&AuthProfilePayload, "true", "invalid type: boolean `true`, expected struct AuthProfilePayload", true},
        RecordCase{&AuthProfilePayload, R"({"token":12})", R"({"token":12})"},
        RecordCase{&RegisterPayload, R"({"legal":{},"email":5})", "invalid type: integer `5`, expected a string", true},
        RecordCase{&RegisterPayload, R"({"legal":null})", "{}"},
        RecordCase{&RegisterPayload, R"({"legal":"x"})",
                   "invalid type: string \"x\", expected struct RegistrationLegalChoice", true},
        RecordCase{&RegisterPayload, R"({"legal":{}})", "missing field `terms_accepted`", true},
        RecordCase{&RegistrationLegalChoice,
                   R"({"terms_accepted":true,"terms_version":"1","terms_hash":"h","terms_pdf_hash":"p","profile_consent":false,"consent_version":"1"})",
                   "missing field `consent_hash`", true},
        RecordCase{&RegistrationLegalChoice, R"([true,"1","h","p",false,"1","c","d"])",
                   R"({"terms_accepted":true,"terms_version":"1","terms_hash":"h","terms_pdf_hash":"p","profile_consent":false,"consent_version":"1","consent_hash":"c","consent_pdf_hash":"d"})"},
        RecordCase{&RegistrationLegalChoice, R"([true,"1","h","p",false,"1","c"])",
                   "invalid length 7, expected struct RegistrationLegalChoice with 8 elements", true},
        RecordCase{&RegistrationLegalChoice,
                   R"({"terms_accepted":true,"terms_version":null,"terms_hash":"h","terms_pdf_hash":"p","profile_consent":false,"consent_version":"1","consent_hash":"c","consent_pdf_hash":"d"})",
                   "invalid type: null, expected a string", true},
        RecordCase{&AccountApiPayload, R"({"token":null,"method":"GET","path":"/p","body":[1,2]})",
                   R"({"method":"GET","path":"/p","body":[1,2]})"},
        RecordCase{&NotesApiPayload, R"({"noteId":1,"method":2})", "invalid type: integer `2`, expected a string", true},
        RecordCase{&NotesApiPayload, "[null,null,null,null,null,null,null]",
                   "invalid length 7, expected struct NotesApiPayload with 8 elements", true},
        RecordCase{&NotesApiPayload, "[null,null,null,null,null,null,null,null,null]",
                   "invalid length 9, expected fewer elements in array", true},
        RecordCase{&DrawApiPayload, R"([null,"t",null,"drawings",null,null])", R"({"token":"t","path":"drawings"})"},
        RecordCase{&DrawApiPayload, "5", "invalid type: integer `5`, expected struct DrawApiPayload", true},
        RecordCase{&DesignApiPayload, R"({"trash":1})", "invalid type: integer `1`, expected a boolean", true},
        RecordCase{&RuntimeOptions, R"({"contextLength":8192})", R"({"contextLength":8192})"},
        RecordCase{&RuntimeOptions, R"({"contextLength":-1})", "invalid value: integer `-1`, expected u32", true},
        RecordCase{&RuntimeOptions, R"({"contextLength":4294967296})", "invalid value: integer `4294967296`, expected u32",
                   true},
        RecordCase{&RuntimeOptions, R"({"contextLength":1.5})", "invalid type: floating point `1.5`, expected u32", true},
        RecordCase{&RuntimeOptions, R"({"exposeToNetwork":"true"})", "invalid type: string \"true\", expected a boolean",
                   true},
        RecordCase{&LocalMcpStartPayload, R"({"token":"t"})", "missing field `service`", true},
        RecordCase{&LocalMcpStartPayload, R"({"service":null})", "invalid type: null, expected a string", true},
        RecordCase{&LocalMcpStartPayload, R"(["draw"])", "invalid length 1, expected struct LocalMcpStartPayload with 2 elements",
                   true},
        RecordCase{&LocalMcpStartPayload, R"(["draw",null])", R"({"service":"draw"})"},
        RecordCase{&LocalMcpStartPayload, R"("draw")", "invalid type: string \"draw\", expected struct LocalMcpStartPayload",
                   true},
        RecordCase{&TrayState, R"([true,null,[],{}])", R"({"running":true,"models":[],"labels":{}})"},
        RecordCase{&TrayState, R"([true,null])", "invalid length 3, expected struct TrayState with 4 elements", true},
        RecordCase{&TrayState, R"({"running":false,"labels":{},"models":[["m1","Model"]]})",
                   R"({"running":false,"labels":{},"models":[{"id":"m1","name":"Model"}]})"},
        RecordCase{&TrayState, R"({"running":false,"labels":{},"models":null})", "invalid type: null, expected a sequence",
                   true},
        RecordCase{&TrayState, R"({"running":false,"labels":{"a":1}})", "invalid type: integer `1`, expected a string", true},
        RecordCase{&EditMenuLabels, R"({"selectAll":"x","select_all":"Все"})", R"({"select_all":"Все"})"},
        RecordCase{&EditMenuLabels, R"(["a","b","c","d","e"])", "invalid length 5, expected struct EditMenuLabels with 6 elements",
                   true}));

// Scalars are quoted with their value, while arrays and objects give only their kind. A floating
// point number always shows a decimal point and no exponent here: 7.0 keeps its .0, which sets it
// apart from the integer 7, and 1e20 is written out with all its zeros. Strings are escaped again,
// so a newline in the value appears as a backslash and n and the text stays on one line.
TEST(FoundWords, NamesValuesAsTheFailureTextsDo) {
  struct Case {
    std::string json;
    std::string words;
  } cases[] = {
      {"null", "null"},
      {"false", "boolean `false`"},
      {"-5", "integer `-5`"},
      {"1.5", "floating point `1.5`"},
      {"7.0", "floating point `7.0`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"0.000001", "floating point `0.000001`"},
      {R"("a\"b\\c\nd")", R"(string "a\"b\\c\nd")"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(found_words(Json::parse(c.json)), c.words);
  }
}

}  // namespace
}  // namespace velquin::commands
