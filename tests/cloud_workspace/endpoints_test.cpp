/*
 * Checks how the addresses of the notes, draw and design services are put together from
 * environment overrides, ids, paths and queries, without any network. A row sets its overrides
 * where it needs them, calls one builder and compares the text. The design files address matters
 * twice: it is a base of its own, and its origin becomes the cloud origin that the default draw
 * address follows. The trash and resource builders take a finished files address and rewrite it.
 */
#include <gtest/gtest.h>

#include "cloud_workspace/cloud_workspace.h"
#include "support/support.h"

namespace velquin::cloud_workspace {
namespace {

using Env = std::optional<std::string>;
const std::string kSite(kBuiltInCloudSite);

// Covers all six names at once and unsets the VITE_ ones, so values from the surrounding
// environment cannot reach a row. The caller has to keep the returned object in a variable, since
// the overrides last only as long as it does.
testing::ScopedEnv overrides(Env notes, Env draw, Env design) {
  return testing::ScopedEnv({{"VELQUIN_NOTES_URL", notes},
                             {"VITE_VELQUIN_NOTES_URL", std::nullopt},
                             {"VELQUIN_DRAW_API_URL", draw},
                             {"VITE_VELQUIN_DRAW_API_URL", std::nullopt},
                             {"VELQUIN_DESIGN_FILES_URL", design},
                             {"VITE_VELQUIN_DESIGN_FILES_URL", std::nullopt}});
}

// The ERR prefix keeps an error apart from an address in the same column.
std::string text(const Result<std::string>& r) { return r ? *r : "ERR " + r.error().message; }

TEST(CloudEndpoints, WebOriginFromTheDesignFilesAddress) {
  struct Case {
    Env design;
    std::string origin;
  } cases[] = {
      {std::nullopt, kSite},
      {"http://127.0.0.1:8123/api/design/files", "http://127.0.0.1:8123"},
      {"HTTPS://Example.COM:443/x/", "https://example.com"},
      {"not a url", kSite},
      {"file:///tmp/files", kSite},
      {"   ", kSite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.design.value_or("<unset>"));
    auto env = overrides(std::nullopt, std::nullopt, c.design);
    EXPECT_EQ(cloud_web_origin(), c.origin);
  }
  // A blank override counts as unset even when the prefixed name holds a value.
  testing::ScopedEnv env({{"VELQUIN_DESIGN_FILES_URL", "  "}, {"VITE_VELQUIN_DESIGN_FILES_URL", "http://other:1/files"}});
  EXPECT_EQ(cloud_web_origin(), kSite);
  // Only the main name is removed here while the VITE_ one stays set from above, so the lookup now
  // falls through to it.
  testing::ScopedEnv vite({{"VELQUIN_DESIGN_FILES_URL", std::nullopt}});
  EXPECT_EQ(cloud_web_origin(), "http://other:1");
}

TEST(CloudEndpoints, NotesAddresses) {
  struct Case {
    // Without an id the base comes back as it stands, which is why "not a url/" is no error there.
    // With one, slashes at the end of the base collapse, its query stays, and the id loses outer
    // blanks and slashes before it is encoded.
    Env base;
    std::optional<std::string> id;
    // Encoded dots are refused like plain ones because URL parsers read %2e as a dot, so "%2e%2E"
    // would climb a level. Three dots are an ordinary name, and "%2f" stays one segment.
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, kSite + "/api/notes/"},
      {std::nullopt, "   ", kSite + "/api/notes/"},
      {"not a url/", std::nullopt, "not a url/"},
      {std::nullopt, " /abc/ ", kSite + "/api/notes/abc"},
      {"http://h:1/n///?x=1", "abc", "http://h:1/n/abc?x=1"},
      {"http://h:1/n", "a b?c#d", "http://h:1/n/a%20b%3Fc%23d"},
      {"not a url", "abc", "ERR invalid URL: relative URL without a base"},
      // ids that would split into more segments or climb out of the collection
      {std::nullopt, "../admin", "ERR Unsupported note id"},
      {std::nullopt, "..", "ERR Unsupported note id"},
      {std::nullopt, "a/../../x", "ERR Unsupported note id"},
      {std::nullopt, "a/b", "ERR Unsupported note id"},
      {std::nullopt, "a\\b", "ERR Unsupported note id"},
      {std::nullopt, "%2e%2E", "ERR Unsupported note id"},
      {std::nullopt, ".%2e", "ERR Unsupported note id"},
      {std::nullopt, "%2e", "ERR Unsupported note id"},
      {std::nullopt, "...", kSite + "/api/notes/..."},
      {std::nullopt, "%2f", kSite + "/api/notes/%2f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.value_or("<unset>") + " id=" + c.id.value_or("<none>"));
    auto env = overrides(c.base, std::nullopt, std::nullopt);
    EXPECT_EQ(text(notes_api_url(c.id)), c.want);
  }
}

TEST(CloudEndpoints, DrawAddresses) {
  struct Case {
    Env base;
    // Empty segments are dropped and the first one left has to be exactly "drawings", in lower
    // case.
    std::string path;
    // A query replaces the base's own after its leading question marks are cut, while a blank one
    // leaves "keep=1" in place.
    std::optional<std::string> query;
    std::string want;
  } cases[] = {
      {std::nullopt, "drawings", std::nullopt, kSite + "/api/draw/drawings"},
      {std::nullopt, "/drawings/", std::nullopt, kSite + "/api/draw/drawings"},
      {std::nullopt, "drawings//abc/", std::nullopt, kSite + "/api/draw/drawings/abc"},
      {"http://h:2/api/draw/", "drawings", std::nullopt, "http://h:2/api/draw/drawings"},
      {"http://h:2/api/draw?keep=1", "drawings/a b?", std::nullopt, "http://h:2/api/draw/drawings/a%20b%3F?keep=1"},
      {"http://h:2/api/draw?keep=1", "drawings", "??page=2&x=a b", "http://h:2/api/draw/drawings?page=2&x=a%20b"},
      {"http://h:2/api/draw?keep=1", "drawings", "   ", "http://h:2/api/draw/drawings?keep=1"},
      {std::nullopt, "", std::nullopt, "ERR Unsupported Draw API path"},
      {std::nullopt, "Drawings", std::nullopt, "ERR Unsupported Draw API path"},
      {std::nullopt, "notes/x", std::nullopt, "ERR Unsupported Draw API path"},
      {std::nullopt, "drawings/../x", std::nullopt, "ERR Unsupported Draw API path"},
      {std::nullopt, "drawings/./x", std::nullopt, "ERR Unsupported Draw API path"},
      {"mailto:someone", "drawings", std::nullopt, "ERR Draw API URL cannot be used as a base URL"},
      {"nope", "drawings", std::nullopt, "ERR invalid URL: relative URL without a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.value_or("<unset>") + " path=" + c.path);
    auto env = overrides(std::nullopt, c.base, std::nullopt);
    EXPECT_EQ(text(draw_api_url(c.path, c.query)), c.want);
  }
  // The default draw address follows the cloud origin.
  auto env = overrides(std::nullopt, std::nullopt, "http://127.0.0.1:9000/api/design/files");
  EXPECT_EQ(text(draw_api_url("drawings", std::nullopt)), "http://127.0.0.1:9000/api/draw/drawings");
}

TEST(CloudEndpoints, DesignFileAddresses) {
  using O = std::optional<std::string>;
  struct Case {
    Env base;
    // The id is encoded as one segment: a slash becomes %2F and a percent sign %25, so "%2e%2e"
    // turns into "%252e%252e" and can no longer act as dots. Plain "." and ".." would survive
    // encoding, so they are refused. Blank ids and actions count as absent, but " x" is not
    // trimmed.
    O id, action, query;
    std::string want;
  } cases[] = {
      {std::nullopt, {}, {}, {}, kSite + "/api/design/files"},
      {std::nullopt, "a/b", "content", {}, kSite + "/api/design/files/a%2Fb/content"},
      {std::nullopt, "..", "import", {}, "ERR Unsupported design file id"},
      {std::nullopt, ".", {}, {}, "ERR Unsupported design file id"},
      {std::nullopt, "id", "..", {}, "ERR Unsupported design file id"},
      {std::nullopt, "%2e%2e", "x", {}, kSite + "/api/design/files/%252e%252e/x"},
      {std::nullopt, " x", {}, {}, kSite + "/api/design/files/%20x"},
      {std::nullopt, "  ", " ", "?scope=all&offset=100", kSite + "/api/design/files?scope=all&offset=100"},
      {std::nullopt, "100%", {}, {}, kSite + "/api/design/files/100%25"},
      {"http://h:3/api/design/files/", "id", {}, {}, "http://h:3/api/design/files//id"},
      {"mailto:x", "id", {}, {}, "ERR Design files URL cannot be used as a base URL"},
      {"::", {}, {}, {}, "ERR invalid URL: relative URL without a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.value_or("<unset>") + " id=" + c.id.value_or("<none>"));
    auto env = overrides(std::nullopt, std::nullopt, c.base);
    EXPECT_EQ(text(design_files_url(c.id, c.action, c.query)), c.want);
  }
}

TEST(CloudEndpoints, DesignTrashAndResourceForms) {
  // The trash address puts "trash" before "files" and keeps id, action and query; the bare
  // collection, with no id, is an error.
  EXPECT_EQ(text(design_trash_url("https://h/api/design/files/ID?x=1")), "https://h/api/design/trash/files/ID?x=1");
  EXPECT_EQ(text(design_trash_url("https://h/api/design/files/ID/restore")), "https://h/api/design/trash/files/ID/restore");
  EXPECT_EQ(text(design_trash_url("https://h/api/design/files")), "ERR Design trash requires a files API URL");
  EXPECT_EQ(text(design_trash_url("nope")), "ERR invalid URL: relative URL without a base");

  struct Case {
    // The files segment is swapped for the resource and what follows it stays. The resource is
    // checked first: "Projects" fails before its unusable address is looked at. "filesx/ID" only
    // begins like the files path, which gives a different error from "other".
    std::string url, resource, want;
  } cases[] = {
      {"https://h/api/design/files", "recents", "https://h/api/design/recents"},
      {"https://h/api/design/files/ID/ACTION?q=1", "projects", "https://h/api/design/projects/ID/ACTION?q=1"},
      {"https://h/api/design/files", "workspace", "https://h/api/design/workspace"},
      {"https://h/api/design/files", "providers", "https://h/api/design/providers"},
      {"not even a url", "Projects", "ERR Unsupported Design resource"},
      {"https://h/api/design/files", "trash", "ERR Unsupported Design resource"},
      {"https://h/api/design/filesx/ID", "recents", "ERR Invalid Design files API path"},
      {"https://h/api/design/other", "recents", "ERR Design resource requires a files API URL"},
      {"nope", "recents", "ERR invalid URL: relative URL without a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.resource);
    EXPECT_EQ(text(design_resource_url(c.url, c.resource)), c.want);
  }
}

}  // namespace
}  // namespace velquin::cloud_workspace
