/*
 * Checks how accounts and record ids become names for storage, using the naming functions alone
 * without a store. A name that needs no change is kept, and one that had to be altered gets a
 * hash, so that two inputs which sanitize alike still end up apart.
 */
#include <gtest/gtest.h>

#include "memory_store/memory_store.h"

namespace velquin::memory_store {
namespace {

TEST(MemoryNames, AccountKeyKeepsSafeAccountsAsTheyAre) {
  EXPECT_EQ(memory_account_key("user@example.com").value(), "user@example.com");
  EXPECT_EQ(memory_account_key(" u-1_x ").value(), "u-1_x");
  // 160 characters is the longest account accepted; 161 is refused below.
  EXPECT_EQ(memory_account_key(std::string(160, 'a')).value(), std::string(160, 'a'));
}

TEST(MemoryNames, AccountKeyMarksMappedAccountsWithAHash) {
  auto key = memory_account_key(" ..Ann Lee.. ").value();
  // Outer spaces and dots are stripped and the inner space becomes an underscore; the hash follows
  // the tilde.
  EXPECT_TRUE(key.starts_with("Ann_Lee~")) << key;
  // One underscore for each letter, not for each of the eight UTF-8 bytes.
  EXPECT_EQ(sanitize_memory_account("Анна"), "____");
  EXPECT_TRUE(memory_account_key("Анна").value().starts_with("____~"));
}

TEST(MemoryNames, DifferentAccountsNeverShareAKey) {
  // The pairs cover two altered names, an altered name against a literal one, and a name that only
  // lost its dots.
  const std::pair<std::string, std::string> pairs[] = {
      {"a b", "a?b"}, {"Анна", "Иван"}, {"a b", "a_b"}, {"..x..", "x"}, {"a/b", "a_b"}};
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(a + " | " + b);
    EXPECT_NE(memory_account_key(a).value(), memory_account_key(b).value());
  }
  // Outer whitespace is trimmed before hashing, so it does not make another account.
  EXPECT_EQ(memory_account_key("a b").value(), memory_account_key("  a b\t").value());
}

TEST(MemoryNames, RefusesEmptyAndOverlongAccountKeys) {
  // "..." is refused because nothing is left once the dots are stripped.
  for (std::string bad : {std::string("..."), std::string("   "), std::string(), std::string(161, 'a')}) {
    SCOPED_TRACE(bad);
    auto key = memory_account_key(bad);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, "Account is required");
  }
}

TEST(MemoryNames, StoreNamesRefuseBlankAndOverlongAndHashMappedOnes) {
  EXPECT_EQ(record_stem("note1").value(), "note1");
  EXPECT_EQ(record_stem(std::string(200, 'x')).value(), std::string(200, 'x'));
  EXPECT_EQ(record_stem(std::string(201, 'x')).error().message, "Record id is required");
  EXPECT_EQ(record_stem("   ").error().message, "Record id is required");
  EXPECT_EQ(store_account_name("  ").error().message, "Account is required");
  EXPECT_EQ(sanitize_store_name("a.b/c"), "a_b_c");
  EXPECT_NE(record_stem("a.b").value(), record_stem("a_b").value());
  EXPECT_NE(record_stem("ёжик").value(), record_stem("ужик").value());
  EXPECT_EQ(record_stem(" a.b ").value(), record_stem("a.b").value());
  // With no slash or dot left in the stem, an id cannot name a parent folder.
  EXPECT_EQ(record_stem("../x").value().find('/'), std::string::npos);
  EXPECT_EQ(record_stem("..").value().find('.'), std::string::npos);
}

}  // namespace
}  // namespace velquin::memory_store
