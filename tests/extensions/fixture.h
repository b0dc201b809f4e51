// Temporary home and temp folders, file helpers and archives built in the test.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>

#include "extensions/extensions.h"
#include "support/node_stand_in.h"
#include "support/support.h"

namespace velquin::testing {

// Creates the parent folders first, since ofstream does not; an existing file is overwritten.
inline void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string skill_md(std::string_view name, std::string_view description, std::string_view body = "Do it.") {
  return fmt::format("---\nname: {}\ndescription: {}\n---\n\n{}\n", name, description, body);
}

// Counts direct children only. A folder that is missing or cannot be opened gives 0, because the
// iterator reports through ec and the loop ends.
inline std::size_t count_entries(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// tmp is declared first because the other members are built from it. The constructor creates the
// three folders, while the skills, plugins and trash folders appear only once something makes
// them.
struct ExtFixture : ::testing::Test {
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path scratch = tmp / "tmp";
  fs::path project = tmp / "project";
  ScopedEnv env{{"HOME", (tmp / "home").string()}, {"TMPDIR", (tmp / "tmp").string()}};
  ExtFixture() {
    fs::create_directories(home);
    fs::create_directories(scratch);
    fs::create_directories(project);
  }
  fs::path personal_skills() const { return home / ".agents/skills"; }
  fs::path personal_plugins() const { return home / ".agents/plugins"; }
  fs::path trash() const { return home / ".quorvanta/trash"; }
};

// One archive entry: a file with content, a folder (name ending in "/") or a link.
struct Entry {
  std::string name;
  std::string content;
  std::string link;  // a symbolic link to this target when set
};

inline std::string make_archive(const std::vector<Entry>& entries, bool zip = false) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    // Restricted pax adds extended headers only to entries that need them.
    archive_write_set_format_pax_restricted(a);
  }
  // The output must fit this fixed buffer of 64 << 20 = 67108864 bytes; libarchive does not grow
  // it.
  std::vector<char> buf(64 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    // Tested first, so an entry with a link target becomes a link even when its name ends in a
    // slash.
    if (!e.link.empty()) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.link.c_str());
      archive_entry_set_perm(en, 0777);
    } else if (e.name.ends_with("/")) {
      archive_entry_set_filetype(en, AE_IFDIR);
      archive_entry_set_perm(en, 0755);
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_perm(en, 0644);
      // The header carries the size, so it has to be set before the header is written.
      archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, en);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  // Closing flushes the filter and the end of the archive, so used holds the final length only
  // from here on.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// The stand-in for GitHub's download hosts, with the environment pointing at it.
struct FakeGitHub : NodeStandIn {
  FakeGitHub() : NodeStandIn("testing/fake-github/server.mjs") {}
  void archive(const std::string& key, const std::string& bytes) {
    // The key is owner/repo/ref. JSON cannot carry raw archive bytes, hence base64.
    control({{"archives", {{key, {{"base64", base64_encode(bytes)}}}}}});
  }
};

struct GitHubFixture : ExtFixture {
  FakeGitHub github;
  // Initialised after github, whose base() gives the address.
  ScopedEnv hosts{{"VELQUIN_GITHUB_ARCHIVE_URL", github.base()}, {"VELQUIN_GITHUB_RAW_URL", github.base()}};
  // Nothing of a call is left in the temporary folder.
  void expect_no_leftovers() { EXPECT_EQ(count_entries(scratch), 0u); }
};

}  // namespace velquin::testing
