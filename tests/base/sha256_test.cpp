#include <gtest/gtest.h>

#include "base/base.h"

namespace velquin {
namespace {

// Fed in pieces of any size, the hash is the one of the whole text.
TEST(Sha256, PiecesHashAsTheWhole) {
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  struct Case {
    const char* name;
    std::string text;
    std::size_t piece;
  } cases[] = {
      {"nothing", "", 1},
      {"one byte at a time", "abc", 1},
      {"a piece past a block", std::string(200, 'x'), 65},
      {"a megabyte in odd pieces", big, 65521},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sha256 sha;
    for (std::size_t at = 0; at < c.text.size(); at += c.piece) sha.update(std::string_view(c.text).substr(at, c.piece));
    EXPECT_EQ(sha.hex(), sha256_hex(c.text));
  }
  Sha256 abc;
  abc.update("ab");
  abc.update("c");
  EXPECT_EQ(abc.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velquin
