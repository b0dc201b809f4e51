#include <gtest/gtest.h>

#include "app_context/app_context.h"
#include "support/support.h"

namespace velquin::app_context {
namespace {

std::string directive(const std::string& policy, std::string_view name) {
  std::size_t at = policy.find(std::string(name) + " ");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  return policy.substr(at, policy.find(';', at) - at);
}

// A frame of the application's pages may show the pages themselves and the design editor, and
// no other port of this computer: a page that navigates its own frame gets nowhere else.
TEST(ContentPolicy, FramesShowOnlyTheApplicationAndTheDesignEditor) {
  struct Case {
    std::optional<std::string> editor;
    std::string frames;
  };
  const Case cases[] = {
      {std::nullopt, "'self' http://127.0.0.1:1420 http://localhost:1420"},
      {"http://localhost:3000/ed/", "'self' http://localhost:3000 http://127.0.0.1:3000"},
      {"https://editor.example/design/", "'self' https://editor.example"},
      {"not an address", "'self'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.editor.value_or("(unset)"));
    testing::ScopedEnv editor{{"VELQUIN_DESIGN_EDITOR_URL", c.editor}, {"VITE_VELQUIN_DESIGN_EDITOR_URL", std::nullopt}};
    auto ctx = build_application_context();
    ASSERT_TRUE(ctx) << ctx.error().message;
    EXPECT_EQ(directive(ctx->content_security_policy, "frame-src"), c.frames);
    EXPECT_EQ(directive(ctx->content_security_policy, "frame-ancestors"), "'none'");
  }
}

}  // namespace
}  // namespace velquin::app_context
