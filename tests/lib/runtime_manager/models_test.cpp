/*
 * Covers two paths into the models folder: reading registry.json into a sorted list, and importing
 * weight files from elsewhere. Registry tests write raw text and call list(), which either gives
 * the usable entries or fails as a whole. Import tests look at link counts and file types
 * afterwards to tell a hard link from a copy or a leftover symbolic link. Imported files land
 * under imported/ in a folder named after the cleaned model name, whose rules the last test sets
 * out.
 */
#include <sys/stat.h>

#include "lib/runtime_manager/runtime_fixture.h"

namespace velquin::runtime_manager {
namespace {

class ModelRegistry : public RuntimeFixture {
 protected:
  fs::path models() { return home_ / "models"; }
  void write_registry(std::string_view text) {
    fs::create_directories(models());
    ASSERT_TRUE(atomic_write_file(models() / "registry.json", text));
  }
  Result<std::vector<LocalModel>> list() { return list_registry_models(models()); }
};

TEST_F(ModelRegistry, InvalidFilesSpoilTheWholeList) {
  const std::string invalid = "Некорректный список локальных моделей";
  // Each text must fail alone: among them an empty file, a leading byte order mark, absent or null
  // models, text after the closing brace, an entry without an id, a null name, a repeated key and
  // an eight-element array entry. One bad entry is not skipped; it costs the whole list.
  for (const char* text : {"", "\xEF\xBB\xBF{\"models\":[]}", "{}", "{\"models\":null}", "{\"models\":[]} x",
                           R"({"models":[{"name":"a"}]})", R"({"models":[{"id":"a","name":null}]})",
                           R"({"models":[{"id":"a","id":"b"}]})", R"({"models":[["a","n","","","","ready",[],1]]})",
                           "[]"}) {
    SCOPED_TRACE(text);
    write_registry(text);
    auto got = list();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, invalid);
  }
}

TEST_F(ModelRegistry, UsableEntriesSortedByName) {
  // Seven entries, three kept. Dropped are "e" (embeddings only), "r" (status is case-sensitive),
  // the empty id and the array entry, which has chat false. An array is still a valid way to write
  // an entry.
  write_registry(R"({"models":[
    {"id":"b","name":"b","status":"ready","file_path":"sub/b.gguf","unknown":{"x":1}},
    {"id":"B","name":"B","status":"ready","capabilities":{"chat":true,"embeddings":true,"vision":true}},
    {"id":"a","status":"ready","mmproj_filename":"missing.gguf"},
    {"id":"e","status":"ready","capabilities":{"embeddings":true}},
    {"id":"r","status":"Ready"},
    {"id":"","status":"ready"},
    ["arr","Arr","","","","ready",{"rerank":true,"chat":false}]
  ]})");
  fs::create_directories(models() / "sub");
  // file_path is relative to the models folder, so this file is what makes "b" available.
  ASSERT_TRUE(atomic_write_file(models() / "sub" / "b.gguf", "GGUF"));
  auto got = list();
  ASSERT_TRUE(got) << got.error().message;
  std::vector<std::string> names;
  for (const auto& m : *got) names.push_back(m.name);
  // Byte order puts capitals first, hence "B" before "a". The entry without a name is listed under
  // its id, "a".
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE((*got)[0].vision);
  EXPECT_FALSE((*got)[0].available);  // no file named: the models folder itself
  // Naming a projector file is enough; "missing.gguf" does not exist.
  EXPECT_TRUE((*got)[1].projector);
  EXPECT_TRUE((*got)[2].available);
  EXPECT_EQ(local_model_to_json((*got)[2]).dump(),
            R"({"available":true,"id":"b","name":"b","projector":false,"vision":false})");
}

TEST_F(ModelRegistry, MissingFolderSizeLimitAndFolderInPlace) {
  // Must run before write_registry creates the folder: an absent folder is an empty list, not an
  // error.
  auto none = list();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  std::string body = R"({"models":[]})";
  // Padded to exactly 4 MiB: 13 bytes of JSON and 4194291 spaces. Trailing blanks are valid JSON,
  // so size alone decides, and the next write goes one byte over.
  write_registry(body + std::string((4u << 20) - body.size(), ' '));
  EXPECT_TRUE(list());
  write_registry(body + std::string((4u << 20) - body.size() + 1, ' '));
  ASSERT_FALSE(list());
  EXPECT_EQ(list().error().message, "Список локальных моделей слишком большой");

  fs::remove(models() / "registry.json");
  // A folder under the registry's name exists but cannot be read as a file, so it counts as
  // invalid and not as an empty list.
  fs::create_directories(models() / "registry.json");
  ASSERT_FALSE(list());
  EXPECT_EQ(list().error().message, "Некорректный список локальных моделей");
}

TEST_F(ModelRegistry, ImportLinksTheFileOnce) {
  fs::path source = home_ / "elsewhere" / "llama.Q4_K_M.gguf";
  fs::create_directories(source.parent_path());
  ASSERT_TRUE(atomic_write_file(source, "GGUF weights"));
  std::string dir = models().string();

  auto first = prepare_model_import(source.string(), "Meta Llama 3", false, dir);
  ASSERT_TRUE(first) << first.error().message;
  // With the flag false the source's file name is kept and only the folder comes from the model
  // name, its spaces turned into dashes.
  EXPECT_EQ(*first, (models() / "imported" / "Meta-Llama-3" / "llama.Q4_K_M.gguf").string());
  EXPECT_EQ(read_file(*first).value_or(""), "GGUF weights");
  // Two names for one file: the weights were linked, not copied. The count must stay 2 after the
  // repeated import.
  EXPECT_EQ(fs::hard_link_count(source), 2u);
  auto again = prepare_model_import(source.string(), "Meta Llama 3", false, dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fs::hard_link_count(source), 2u);

  auto blob = prepare_model_import(source.string(), "llama3:latest", true, dir);
  ASSERT_TRUE(blob);
  // With the flag true the source's file name is ignored; folder and file both take the cleaned
  // name, under imported/ollama.
  EXPECT_EQ(*blob, (models() / "imported" / "ollama" / "llama3-latest" / "llama3-latest.gguf").string());
  auto cyrillic = prepare_model_import(source.string(), "Модель", true, dir);
  ASSERT_TRUE(cyrillic);
  // This name cleans to "", so the folder level drops out and only the extension is left of the
  // file name.
  EXPECT_EQ(*cyrillic, (models() / "imported" / "ollama" / ".gguf").string());

  auto missing = prepare_model_import((home_ / "nope.gguf").string(), "x", false, dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Файл модели не найден: " + (home_ / "nope.gguf").string());
  // A source that is not found must not leave an empty folder for the model.
  EXPECT_FALSE(fs::exists(models() / "imported" / "x"));
}

// A model cache keeps the weights once under blobs/ and names them from a snapshot by a relative link.
TEST_F(ModelRegistry, ImportOfARelativeLinkTakesTheFileItLeadsTo) {
  fs::path cache = home_ / "cache";
  fs::create_directories(cache / "blobs");
  fs::create_directories(cache / "snapshots" / "x");
  ASSERT_TRUE(atomic_write_file(cache / "blobs" / "sha256-abc", "GGUF blob"));
  // Relative text is resolved from the link's own folder. A hard link to the link itself would
  // carry it to models/imported/Cached, where it leads to models/blobs and finds nothing.
  fs::create_symlink("../../blobs/sha256-abc", cache / "snapshots" / "x" / "model.gguf");
  std::string source = (cache / "snapshots" / "x" / "model.gguf").string();
  fs::path target = models() / "imported" / "Cached" / "model.gguf";

  // The second round meets the target made by the first and must accept it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto got = prepare_model_import(source, "Cached", false, models().string());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, target.string());
    EXPECT_EQ(read_file(target).value_or("dangling"), "GGUF blob");
    // symlink_status looks at the entry itself; plain status would follow a link and hide it.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target)));
  }
  EXPECT_EQ(fs::hard_link_count(cache / "blobs" / "sha256-abc"), 2u);

  // What an earlier import of such a link left behind is replaced, not reported as "File exists".
  fs::remove(target);
  // A dangling link is awkward because fs::exists follows it and says no, while creating a file
  // link at that path still fails.
  fs::create_symlink("../../blobs/sha256-abc", target);
  auto repaired = prepare_model_import(source, "Cached", false, models().string());
  ASSERT_TRUE(repaired) << repaired.error().message;
  EXPECT_EQ(read_file(target).value_or("dangling"), "GGUF blob");
}

TEST_F(ModelRegistry, ImportFromAnotherFileSystemCopies) {
  std::optional<testing::TempDir> other;
  {
    // TMPDIR is changed only while the folder is created. The optional lives outside the braces so
    // that the folder outlasts the change.
    testing::ScopedEnv shm({{"TMPDIR", "/dev/shm"}});
    other.emplace();
  }
  struct stat a{}, b{};
  fs::create_directories(models());
  // Hard links cannot cross file systems, so the copy path is reached only if the two device
  // numbers differ. models() is created first so that stat finds it.
  if (other->path() == fs::temp_directory_path() || ::stat(other->path().c_str(), &a) != 0 ||
      ::stat(models().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  fs::create_directories(other->path() / "blobs");
  ASSERT_TRUE(atomic_write_file(other->path() / "blobs" / "b1", "GGUF far"));
  fs::create_symlink("blobs/b1", other->path() / "far.gguf");
  auto got = prepare_model_import((other->path() / "far.gguf").string(), "Far", false, models().string());
  ASSERT_TRUE(got) << got.error().message;
  // The source is a symbolic link, and the result must be a real file, not a link back to the
  // other file system.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*got)));
  EXPECT_EQ(read_file(*got).value_or(""), "GGUF far");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(*got).parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"far.gguf"});  // no partial copy left beside it
}

TEST(ModelNames, Sanitize) {
  EXPECT_EQ(sanitize_model_name("llama3:latest"), "llama3-latest");
  // Each blank becomes its own dash, so two give "--"; only the dashes at the ends are cut.
  EXPECT_EQ(sanitize_model_name("--a  b--"), "a--b");
  EXPECT_EQ(sanitize_model_name("Модель"), "");
  EXPECT_EQ(sanitize_model_name("q_4.k"), "q_4.k");
}

}  // namespace
}  // namespace velquin::runtime_manager
