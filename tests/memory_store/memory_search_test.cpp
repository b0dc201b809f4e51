/*
 * Checks full-text search over chats, notes and drawings, from the typed query to the ranked hits.
 * The first test looks at the match expression alone, with no store behind it. The others start
 * from the chats, notes and board that SetUp stores for account u1, search them and mostly compare
 * the references found. The seeded texts are tied to those checks: another text with "parser" or
 * "lunch" in it can change the expected hits.
 */
#include "store_fixture.h"

namespace velquin::memory_store {
namespace {

TEST(MemoryMatchExpression, BuildsStemmedPrefixTerms) {
  struct Case {
    std::string query;
    std::optional<std::string> expected;
  };
  // Each kept word is lowercased, stemmed, quoted and starred as a prefix, and the terms are
  // joined with OR. Two-letter words and common ones such as "что" and "and" are dropped, but the
  // number 12 stays. "документами" loses "ами", while "домами" loses just "и", as "дом" would be
  // only three letters. "files file" gives one term, "class" and "bus" keep their s, and a closing
  // Σ becomes ς. With no word left the result is nullopt.
  const Case cases[] = {
      {"", std::nullopt},
      {"и в на", std::nullopt},
      {"что это", std::nullopt},
      {"ok", std::nullopt},
      {"12", "\"12\"*"},
      {"Files", "\"file\"*"},
      {"class bus", "\"class\"* OR \"bus\"*"},
      {"документами", "\"документ\"*"},
      {"домами", "\"домам\"*"},
      {"files file", "\"file\"*"},
      {"ΟΔΟΣ", "\"\u03bf\u03b4\u03bf\u03c2\"*"},
      {"\"quoted\" AND (open NOT close* OR", "\"quoted\"* OR \"open\"* OR \"not\"* OR \"close\"*"},
      {"col:text NEAR(a b)", "\"col\"* OR \"text\"* OR \"near\"*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(memory_match_expression(c.query), c.expected);
  }
}

class MemorySearch : public StoreTest {
 protected:
  void SetUp() override {
    Json chat = Json::array({
        {{"role", "user"}, {"content", "Как настроить сборку документации?"}, {"timestamp", 1000}},
        {{"role", "assistant"}, {"content", "Сборка документов идёт командой make docs."}},
        {{"role", "user"}, {"content", "The parser files need review"}},
        {{"role", "assistant"}, {"content", "Reviewed the parser."}, {"isError", true}},
    });
    on_db("u1", [&](sqlite::Database& db) -> Result<Json> {
      VQ_TRY_STATUS(write_chat(db, "c1", chat));
      VQ_TRY_STATUS(write_chat(db, "c2", Json::array({{{"role", "user"}, {"content", "unrelated chatter about lunch"}}})));
      return Json();
    });
    write_note("plan", "Parser plan", "<p>Steps for the parser</p><p>second step</p>", "2024-05-17T08:30:00Z");
    // Shares its id with the chat c2, so that one excluded id can be checked against both kinds.
    write_note("c2", "Lunch note", "<p>lunch menu</p>", "");
    Json board = {{"id", "b1"}, {"title", "Board"}, {"elements", Json::array({{{"text", "parser diagram"}}})}};
    ASSERT_TRUE(write_store_record(draw_dir("u1"), board));
  }
  void write_note(std::string id, std::string title, std::string content, std::string updated) {
    Json note = {{"id", id}, {"title", title}, {"content", content}, {"updatedAt", updated}};
    // ASSERT_TRUE needs a function that returns void; search returns Json and so has to use
    // EXPECT_TRUE.
    ASSERT_TRUE(write_store_record(notes_dir("u1"), note));
  }
  Json search(std::string query, std::optional<std::vector<std::string>> kinds = std::nullopt,
              std::optional<std::string> exclude = std::nullopt, std::uint64_t limit = 8) {
    auto r = memory_search_for_account(ctx(), "u1", SearchRequest{std::move(query), std::move(kinds), std::move(exclude), limit});
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : Json();
  }
  static std::vector<std::string> refs(const Json& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h["ref"]);
    return out;
  }
};

TEST_F(MemorySearch, FindsRussianWordFormsByStemAndPrefix) {
  auto hits = search("документами");
  // The term "документ" is a prefix of both "документации" and "документов". Chat hits are per
  // message, so one chat can give two.
  EXPECT_EQ(refs(hits), (std::vector<std::string>{"chat:c1#0", "chat:c1#1"}));
  auto first = hits[0];
  EXPECT_EQ(first["kind"], "chat");
  EXPECT_EQ(first["sourceId"], "c1");
  EXPECT_EQ(first["role"], "user");
  EXPECT_EQ(first["createdAt"], 1000);
  EXPECT_EQ(first["title"], nullptr);
  // The snippet puts the whole matched word in guillemets, not just the stem that was searched
  // for.
  EXPECT_NE(first["snippet"].get<std::string>().find("«документации»"), std::string::npos) << first["snippet"];
  EXPECT_GT(first["score"].get<double>(), 0.0);
  // The messages have "сборку" and "Сборка", which share "сборк", so both are found only if the
  // final "и" is cut from the query.
  EXPECT_EQ(refs(search("сборки")).size(), 2u);
}

TEST_F(MemorySearch, TitlesWeighMoreAndEachSourceGivesOneHit) {
  auto hits = search("parser");
  auto r = refs(hits);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0], "note:plan");
  // The word is in both the title and the text of this note, which must still be listed once.
  EXPECT_EQ(std::count(r.begin(), r.end(), "note:plan"), 1);
  EXPECT_NE(std::find(r.begin(), r.end(), "draw:b1"), r.end());
  EXPECT_NE(std::find(r.begin(), r.end(), "chat:c1#2"), r.end());
  EXPECT_EQ(std::find(r.begin(), r.end(), "chat:c1#3"), r.end());  // an error message keeps no pieces
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1]["score"], hits[i]["score"]);
  // This is midnight UTC of 2024-05-17 in milliseconds; the 08:30 in the note's updatedAt is not
  // part of the expected value.
  EXPECT_EQ(hits[0]["createdAt"], 1715904000000);
  EXPECT_EQ(hits[0]["title"], "Parser plan");
}

TEST_F(MemorySearch, FiltersByKindAndExcludedSourceAndClampsTheLimit) {
  EXPECT_EQ(refs(search("parser", std::vector<std::string>{"note"})), std::vector<std::string>{"note:plan"});
  // An empty list of kinds filters nothing, just like no list at all.
  EXPECT_EQ(search("parser", std::vector<std::string>{}).size(), search("parser").size());
  auto lunch = refs(search("lunch", std::nullopt, std::string("c2")));
  EXPECT_TRUE(lunch.empty());  // the chat c2 and the note c2 alike
  // A limit of 0 is raised to 1. The limit of 100 below gives three hits because three things
  // match: note:plan, draw:b1 and chat:c1#2.
  EXPECT_EQ(search("parser", std::nullopt, std::nullopt, 0).size(), 1u);
  EXPECT_EQ(search("parser", std::nullopt, std::nullopt, 100).size(), 3u);
}

TEST_F(MemorySearch, UserTypedQuerySyntaxIsSearchedLiterally) {
  // These queries only have to succeed; what they find is not checked. "\\x00" is a backslash
  // followed by x00, not a zero byte, while \xff\xfe makes the text invalid UTF-8.
  for (std::string q : {"\"", "\"parser", "parser\"\"", "(parser", "parser)", "parser AND", "NOT parser", "parser*",
                        "title:parser", "NEAR(parser", "^parser", "{text}: parser", "'; drop table memory_chunk; --",
                        "\\x00", "\x01\x02", "parser\xff\xfe", "\u0301\u0301\u0301", "ǅǅǅ", "ⅫⅫⅫ", "①②③", "١٢٣"}) {
    SCOPED_TRACE(q);
    auto r = memory_search_for_account(ctx(), "u1", SearchRequest{q, std::nullopt, std::nullopt, 8});
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
  }
  // The quotes, the operator and the open bracket must not stop "parser" from being searched as a
  // plain word.
  EXPECT_EQ(refs(search("\"parser\" AND (")).front(), "note:plan");
}

TEST_F(MemorySearch, RefusesBadAccounts) {
  auto r = memory_search_for_account(ctx(), "  ", SearchRequest{"x", std::nullopt, std::nullopt, 8});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Account is required");
}

}  // namespace
}  // namespace velquin::memory_store
