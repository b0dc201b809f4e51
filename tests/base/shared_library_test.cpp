/*
 * Checks that a library opened by name at run time yields callable functions, and that a missing
 * library or function gives an error naming it. open() comes first, then bind() fills a typed
 * function pointer.
 */
#include <gtest/gtest.h>

#include "base/base.h"

namespace velquin {
namespace {

TEST(SharedLibrary, BindsAFunctionOfALibraryOpenedOnDemand) {
  auto lib = SharedLibrary::open("libz.so.1");
  ASSERT_TRUE(lib) << lib.error().message;
  const char* (*version)() = nullptr;
  ASSERT_TRUE(lib->bind(version, "zlibVersion"));
  EXPECT_STRNE(version(), "");
}

TEST(SharedLibrary, AMissingLibraryOrFunctionIsAnErrorThatNamesIt) {
  auto missing = SharedLibrary::open("libvelquin-not-installed.so.0");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("libvelquin-not-installed.so.0"), std::string::npos);

  auto lib = SharedLibrary::open("libz.so.1");
  ASSERT_TRUE(lib);
  // Starts null, so the last check shows that a failed bind leaves it so.
  void (*fn)() = nullptr;
  auto bound = lib->bind(fn, "velquin_no_such_function");
  ASSERT_FALSE(bound);
  EXPECT_NE(bound.error().message.find("velquin_no_such_function"), std::string::npos);
  EXPECT_EQ(fn, nullptr);
}

}  // namespace
}  // namespace velquin
