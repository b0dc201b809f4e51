#include <gtest/gtest.h>

#include "app_framework/app_framework.h"

namespace velquin::platform {
namespace {

using app_framework::BridgeBody;
using app_framework::read_bridge_body;

// A list long enough to be left as its items' texts, and its items as the body holds them.
std::string long_list(std::size_t n, std::string_view sep = ",") {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += sep;
    out += fmt::format(R"({{"id":"m{}","content":"{} \"quoted\" \\ and ünïcode"}})", i, std::string(300, 'x'));
  }
  return out + "]";
}

// The arguments as the command sees them: texts parsed back into the values.
Json rebuilt(const BridgeBody& b) {
  Json args = b.args;
  for (const auto& t : b.arg_texts) {
    Json items = Json::array();
    for (auto item : t.items) items.push_back(Json::parse(item));
    EXPECT_EQ(items, Json::parse(t.text)) << t.key;
    args[t.key] = items;
  }
  return args;
}

// However the body is read, the call is the one a parse of the whole body gives; only long lists
// in a large body are left as texts.
TEST(BridgeBody, ALargeBodyGivesTheCallAParseOfItWouldWithItsLongListsAsTexts) {
  std::string list = long_list(300);
  std::string spaced = long_list(300, " ,\n\t ");
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> texts;  // the keys left as text
  } cases[] = {
      {"a small body is parsed whole", R"({"cmd":"chat_store_write","args":{"messages":[1,2]}})", {}},
      {"a long list among the arguments", R"({"cmd":"chat_store_write","args":{"account":"u","messages":)" + list + "}}", {"messages"}},
      {"spaces and line breaks around everything",
       "{ \"args\" : {\n \"messages\" : " + spaced + " ,\"chatId\" :\"c\" } ,\n\"cmd\":\"chat_store_write\" }\n", {"messages"}},
      {"a name given twice keeps its last value (a short one)",
       R"({"cmd":"x","args":{"messages":)" + list + R"(,"messages":[1]}})", {}},
      {"a name given twice keeps its last value (a long one)",
       R"({"cmd":"x","args":{"messages":[1],"messages":)" + list + "}}", {"messages"}},
      {"the command named twice", R"({"cmd":"x","args":{"m":)" + list + R"(},"cmd":"y"})", {"m"}},
      {"long strings and objects are parsed", R"({"cmd":"x","args":{"note":")" + std::string(100000, 'n') +
                                                  R"(","scene":{"elements":)" + list + "}}}", {}},
      {"an empty long list", R"({"cmd":"x","args":{"pad":")" + std::string(70000, 'p') + R"(","m":[ ]}})", {}},
      {"arguments that are not an object", R"({"cmd":"x","args":)" + list + "}", {}},
      {"no arguments", R"({"cmd":"x","pad":)" + list + "}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json whole = Json::parse(c.body);
    auto body = read_bridge_body(c.body);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(body->name, whole["cmd"]);
    EXPECT_EQ(rebuilt(*body), whole.value("args", Json::object()));
    std::vector<std::string> keys;
    for (const auto& t : body->arg_texts) keys.push_back(t.key);
    EXPECT_EQ(keys, c.texts);
    if (!c.texts.empty()) {
      EXPECT_EQ(body->arg_texts[0].items.size(), 300u);
      EXPECT_EQ(body->arg_texts[0].items[0].front(), '{');
      EXPECT_EQ(body->arg_texts[0].items[0].back(), '}');
    }
  }
}

// A large body that is no call is refused with the words a whole parse gives.
TEST(BridgeBody, ALargeBodyThatIsNoCallIsRefusedAsASmallOneIs) {
  std::string list = long_list(300);
  std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::pair<std::string, std::string> cases[] = {
      {"cut short", R"({"cmd":"x","args":{"m":)" + list.substr(0, list.size() - 1) + "}}"},
      {"a missing comma between items", R"({"cmd":"x","args":{"m":[{} {},)" + list.substr(1) + "}}"},
      {"text after the object", R"({"cmd":"x","args":{"m":)" + list + "}} x"},
      {"a second object after it", R"({"cmd":"x","args":{"m":)" + list + "}}{}"},
      {"nested too deep inside an item", R"({"cmd":"x","args":{"m":[)" + deep + "," + list.substr(1) + "}}"},
      {"a list for a body", list},
      {"no command", R"({"args":{"m":)" + list + "}}"},
      {"a command that is no string", R"({"cmd":5,"args":{"m":)" + list + "}}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto whole = parse_json(text);
    std::string expected = whole ? "the body must be an object {\"cmd\": NAME, \"args\": {...}}"
                                 : "invalid JSON body: " + whole.error().message;
    auto body = read_bridge_body(text);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, expected);
  }
  // The inside of an item is checked where the item is parsed: by the dispatcher for a command
  // that takes the list as a value, by the command that reads the texts.
  auto lazy = read_bridge_body(R"({"cmd":"x","args":{"m":[{"a":tru},)" + list.substr(1) + "}}");
  ASSERT_TRUE(lazy);
  EXPECT_EQ(lazy->arg_texts.at(0).items.at(0), R"({"a":tru})");
}

}  // namespace
}  // namespace velquin::platform
