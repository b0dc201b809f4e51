// The cloud commands against the fake cloud site of testing/fake-account, with the service
// addresses and the home folder pointed at the test's own.
#pragma once

#include <gtest/gtest.h>

#include "cloud_workspace/cloud_workspace.h"
#include "support/fake_account.h"
#include "support/support.h"

namespace velquin::cloud_workspace {

// An access token whose JWT payload holds `claims`.
inline std::string b64url(std::string_view text) {
  return base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
inline std::string jwt(const Json& claims) { return b64url(R"({"alg":"none"})") + "." + b64url(claims.dump()) + ".sig"; }

class CloudFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<testing::FakeAccountService>();
    ASSERT_TRUE(fake_->running()) << "the fake cloud site did not start";
    env_ = std::make_unique<testing::ScopedEnv>(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"HOME", home_.path().string()},
        {"VELQUIN_NOTES_URL", fake_->base() + "/api/notes/"},
        {"VELQUIN_DRAW_API_URL", fake_->base() + "/api/draw"},
        {"VELQUIN_DESIGN_FILES_URL", fake_->base() + "/api/design/files"},
        {"VELQUIN_UNSPLASH_URL", fake_->base()},
        {"VITE_VELQUIN_NOTES_URL", std::nullopt},
        {"VITE_VELQUIN_DRAW_API_URL", std::nullopt},
        {"VITE_VELQUIN_DESIGN_FILES_URL", std::nullopt},
        {"VITE_VELQUIN_UNSPLASH_URL", std::nullopt},
    });
    settings_.draw_timeout = std::chrono::seconds(10);
    settings_.thumbnail_timeout = std::chrono::seconds(10);
    settings_.duplicate_timeout = std::chrono::seconds(10);
    settings_.import_timeout = std::chrono::seconds(10);
    settings_.spec_download_timeout = std::chrono::seconds(10);
  }

  // Every request the site received since the last call.
  Json take_requests() {
    Json all = fake_->requests();
    Json fresh = Json::array();
    for (std::size_t i = seen_; i < all.size(); ++i) fresh.push_back(all[i]);
    seen_ = all.size();
    return fresh;
  }
  // The one request the site received since the last call (null when none or several).
  Json one_request() {
    Json fresh = take_requests();
    EXPECT_EQ(fresh.size(), 1u) << fresh.dump();
    return fresh.size() == 1 ? fresh[0] : Json(nullptr);
  }
  // Header names in the order sent, lower case, without the ones libcurl adds itself.
  static std::vector<std::string> header_order(const Json& request) {
    std::vector<std::string> out;
    const Json& raw = request["rawHeaders"];
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
      std::string name = to_lower_ascii(raw[i].get<std::string>());
      if (name == "host" || name == "accept-encoding" || name == "content-length") continue;
      out.push_back(name);
    }
    return out;
  }
  void canned(const std::string& key, const Json& answer) { fake_->control({{"cloudReplies", {{key, answer}}}}); }
  void no_canned() { fake_->control({{"cloudReplies", Json::object()}}); }

  testing::TempDir home_;
  std::unique_ptr<testing::FakeAccountService> fake_;
  std::unique_ptr<testing::ScopedEnv> env_;
  CloudSettings settings_;
  std::size_t seen_ = 0;
};

}  // namespace velquin::cloud_workspace
