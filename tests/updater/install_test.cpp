/*
 * Runs the install path against a fake feed and a throwaway executable, then checks what is left
 * on disk. The fixture writes the old program into a temporary folder, points UpdaterSettings at
 * it and at the feed, and install collects the progress events of one download_and_install call.
 * Tests change the feed's behaviour through control before installing, and compare the executable
 * with either the new package or kOld. The last test calls install_executable directly, with no
 * feed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fake_update.h"
#include "support/support.h"
#include "updater/updater.h"

namespace velquin::updater {
namespace {

constexpr std::string_view kOld = "#!/bin/sh\necho old\n";

// A package large enough for several progress steps, and not the same byte over and over.
std::string big_package(std::size_t n) {
  std::string out(n, '\0');
  // The i / 7 term breaks the 256-byte cycle that i * 131 alone would have: position 0 gives 0,
  // while position 256 gives 36. Swapped or repeated blocks in a download can then show up in the
  // comparison.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return out;
}

// Files of a folder other than `keep`: leftovers of a failed or finished install.
std::vector<std::string> others(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  return out;
}

class UpdaterInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(feed_.running()) << "the fake update feed did not start";
    exe_ = dir_ / "velquin-desktop";
    ASSERT_TRUE(atomic_write_file(exe_, kOld, fs::perms(0755)));
    settings_.endpoint = feed_.endpoint();
    settings_.pubkey = feed_.pubkey();
    settings_.current_version = "0.0.16";
    settings_.executable = exe_;
  }

  Status install(const UpdaterSettings& settings) {
    events_.clear();
    return download_and_install(settings, [this](const Json& e) { events_.push_back(e); });
  }

  testing::FakeUpdateFeed feed_;
  testing::TempDir dir_;
  fs::path exe_;
  UpdaterSettings settings_;
  std::vector<Json> events_;
};

TEST_F(UpdaterInstall, ReplacesTheExecutableInOneRenameAndReportsProgressInOrder) {
  const std::string package = big_package(300 * 1024 + 17);
  feed_.control({{"package", base64_encode(package)}});
  // Opened before the install: the descriptor stays tied to the old file even after its name
  // points to another, which the read further down relies on.
  int old_fd = ::open(exe_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);

  auto done = install(settings_);
  ASSERT_TRUE(done) << done.error().message;

  EXPECT_EQ(read_file(exe_).value(), package);
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // The mask drops the file type bits. The new file must stay executable, or the program could not
  // be started again.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(others(dir_.path(), "velquin-desktop").empty());
  // The old file was replaced, not written over: what had it open still reads the old bytes.
  char buf[64] = {};
  ssize_t n = ::pread(old_fd, buf, sizeof buf, 0);
  ::close(old_fd);
  // A failed pread gives -1, which would become a huge length if passed on as a size.
  EXPECT_EQ(std::string_view(buf, n > 0 ? n : 0), kOld);

  ASSERT_GE(events_.size(), 3u);
  EXPECT_EQ(events_.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(events_.back(), (Json{{"event", "Finished"}, {"data", Json::object()}}));
  std::size_t total = 0;
  for (std::size_t i = 1; i + 1 < events_.size(); ++i) {
    ASSERT_EQ(events_[i]["event"], "Progress");
    std::size_t chunk = events_[i]["data"]["chunkLength"].get<std::size_t>();
    // The last Progress event sits at size - 2, just before Finished, so the lower bound holds for
    // those ahead of it.
    if (i + 2 < events_.size()) {
      EXPECT_GE(chunk, 64u * 1024);  // only the last step may be short
    }
    total += chunk;
  }
  EXPECT_EQ(total, package.size());
  // For 307217 bytes the division gives 4, so at most 7 events are allowed: Started, Finished and
  // five steps, for example four of 65536 bytes and a last one of 45073.
  EXPECT_LE(events_.size(), 2 + package.size() / (64 * 1024) + 1);
}

TEST_F(UpdaterInstall, InstallsPlainSignaturesToo) {
  feed_.control({{"prehashed", false}});
  auto done = install(settings_);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read_file(exe_).value(), "#!/bin/sh\necho velquin-desktop 0.0.17\n");
}

// The last column shows where each attempt must stop: without a key, or with a failing or older
// feed, the package is never requested. Signature, key and size problems come to light only after
// that request.
TEST_F(UpdaterInstall, LeavesTheExecutableUntouchedOnEveryFailure) {
  auto no_key = settings_;
  no_key.pubkey = "";
  auto tiny_limit = settings_;
  tiny_limit.max_package_bytes = 10;
  testing::FakeUpdateFeed stranger;  // another key
  auto wrong_key = settings_;
  wrong_key.pubkey = stranger.pubkey();

  struct Case {
    std::string name;
    Json control;
    const UpdaterSettings* settings;
    std::string error;
    bool package_requested;
  } cases[] = {
      {"bad signature", {{"badSignature", true}}, &settings_, "the update package was not installed: the signature does not match", true},
      {"truncated body", {{"truncated", true}, {"package", base64_encode(big_package(200000))}}, &settings_,
       "the update package could not be downloaded: ", true},
      {"package server error", {{"packageStatus", 500}}, &settings_, "the update package could not be downloaded (HTTP 500)", true},
      {"feed server error", {{"feedStatus", 500}}, &settings_, "the update feed could not be read (HTTP 500)", false},
      {"older version", {{"version", "0.0.15"}}, &settings_, "the update feed offers no newer release", false},
      {"no key", Json::object(), &no_key, "no update can be installed: no public key is configured", false},
      {"another key", Json::object(), &wrong_key, "the update package was not installed: the signature was made with another key", true},
      {"over the size limit", Json::object(), &tiny_limit, "the update package is larger than the limit of 10 bytes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole set of switches is put back first, since a case changes only some of them. The
    // 19-byte package set here is over the 10-byte limit of tiny_limit.
    feed_.control({{"badSignature", false}, {"truncated", false}, {"packageStatus", 200}, {"feedStatus", 200},
                   {"version", "0.0.17"}, {"package", base64_encode("#!/bin/sh\necho new\n")}});
    feed_.control(c.control);
    // The request log keeps growing over the cases, so only entries added after this point belong
    // to the current one.
    std::size_t before = feed_.requests().size();
    auto done = install(*c.settings);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message.starts_with(c.error)) << done.error().message;
    EXPECT_EQ(read_file(exe_).value(), kOld);
    EXPECT_TRUE(others(dir_.path(), "velquin-desktop").empty());
    bool requested = false;
    Json requests = feed_.requests();
    for (std::size_t i = before; i < requests.size(); ++i)
      requested = requested || requests[i]["path"].get<std::string>().starts_with("/packages/");
    EXPECT_EQ(requested, c.package_requested);
  }
}

TEST(UpdaterInstallFile, ExplainsWhyTheNewVersionCouldNotBeWritten) {
  testing::TempDir dir;
  ASSERT_TRUE(atomic_write_file(dir / "plain-file", "x"));
  struct Case {
    std::string name;
    fs::path target;
  } cases[] = {
      {"missing folder", dir / "no-such-folder" / "velquin-desktop"},
      {"folder is a file", dir / "plain-file" / "velquin-desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = install_executable(c.target, "new");
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message.starts_with("the new version could not be written to " +
                                                 c.target.parent_path().string() + ": "))
        << done.error().message;
  }
  if (::geteuid() != 0) {  // root writes into a read-only folder all the same
    fs::create_directory(dir / "ro");
    ASSERT_TRUE(atomic_write_file(dir / "ro" / "velquin-desktop", kOld));
    // Creating or renaming an entry needs write permission on the folder, so 0555 blocks the
    // install whatever the file's own mode.
    fs::permissions(dir / "ro", fs::perms(0555));
    auto done = install_executable(dir / "ro" / "velquin-desktop", "new");
    // Restored before the assertions, because a failed ASSERT leaves the test at once and the
    // folder's contents could then not be deleted.
    fs::permissions(dir / "ro", fs::perms(0755));
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().message.find("Permission denied"), std::string::npos) << done.error().message;
    EXPECT_EQ(read_file(dir / "ro" / "velquin-desktop").value(), kOld);
  }
}

}  // namespace
}  // namespace velquin::updater
