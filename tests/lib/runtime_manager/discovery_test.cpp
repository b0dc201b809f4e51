/*
 * Checks that discover_external_models finds model files left by other programs and reports each
 * of them once. Each test builds a folder tree of small fake GGUF files, manifests and links under
 * home_, then runs one search and compares names, sizes and order. The fixture sets the
 * environment first, because the search roots depend on it. The trees mix files that must be found
 * with near misses that must not be.
 */
#include "lib/runtime_manager/runtime_fixture.h"

namespace velquin::runtime_manager {
namespace {

// Adds the environment and the file builders to the shared fixture. With OLLAMA_MODELS unset the
// search has to use the default folder under home_, and HF_HOME moves the hub folder to home_/hf.
class Discovery : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    vars_ = std::make_unique<testing::ScopedEnv>(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"OLLAMA_MODELS", std::nullopt}, {"HF_HOME", (home_ / "hf").string()}});
  }
  // A GGUF file of `size` bytes.
  void gguf(const fs::path& p, std::size_t size) {
    fs::create_directories(p.parent_path());
    // The four-byte mark counts towards the size, so 3000 gives "GGUF" plus 2996 filler bytes. The
    // size must be at least 4, because the unsigned subtraction would wrap round below that.
    ASSERT_TRUE(atomic_write_file(p, "GGUF" + std::string(size - 4, 'w')));
  }
  void manifest(const fs::path& p, const std::string& digest) {
    fs::create_directories(p.parent_path());
    // The licence layer comes first on purpose: a reader that took the first layer instead of
    // choosing by mediaType would look for a blob that does not exist.
    Json m = {{"layers", {{{"mediaType", "application/vnd.ollama.image.license"}, {"digest", "sha256:lic"}},
                          {{"mediaType", "application/vnd.ollama.image.model"}, {"digest", digest}}}}};
    ASSERT_TRUE(atomic_write_file(p, m.dump()));
  }
  // Indexes the result by name and fails the test on a repeated name. The check is not fatal, so
  // after a repeat the later record stays in the map.
  std::map<std::string, ExternalModel> by_name(const std::vector<ExternalModel>& found) {
    std::map<std::string, ExternalModel> out;
    for (const auto& m : found) {
      EXPECT_FALSE(out.contains(m.name)) << "reported twice: " << m.name;
      out[m.name] = m;
    }
    return out;
  }
  std::unique_ptr<testing::ScopedEnv> vars_;
};

TEST_F(Discovery, ATreeWithLinksAndLoops) {
  fs::path ollama = home_ / ".ollama" / "models";
  fs::path manifests = ollama / "manifests" / "registry.ollama.ai";
  gguf(ollama / "blobs" / "sha256-aaa", 3000);
  gguf(ollama / "blobs" / "sha256-bbb", 2000);
  manifest(manifests / "library" / "llama3" / "latest", "sha256:aaa");
  manifest(manifests / "library" / "llama3" / "8b", "sha256:aaa");  // the same blob under a second tag
  manifest(manifests / "someone" / "some-model" / "Q4_K_M", "sha256:bbb");
  // A digest that climbs out of the blobs folder, and a blob that is a link out of it.
  gguf(home_ / "escaped", 5000);
  gguf(home_ / "outside.gguf", 6000);
  // Three steps up from blobs lead through models and .ollama to home_, where the file named
  // escaped really exists, so a missing file cannot be the reason this entry is absent.
  manifest(manifests / "library" / "evil" / "latest", "sha256:../../../escaped");
  fs::create_symlink(home_ / "outside.gguf", ollama / "blobs" / "sha256-ccc");
  manifest(manifests / "library" / "linked" / "latest", "sha256:ccc");
  // The link sits below the folder it points to, so a walk that followed it would meet the same
  // manifests again and again.
  fs::create_directory_symlink(ollama / "manifests", manifests / "loop");

  fs::path lm = home_ / ".lmstudio" / "models";
  gguf(lm / "pub" / "repo" / "model-q4.gguf", 1000);
  // Two rules in one file: the extension counts in upper case too, and three folders below the
  // root are still searched. The next file lies four folders down and must be absent.
  gguf(lm / "a" / "b" / "c" / "Deep.GGUF", 900);
  gguf(lm / "a" / "b" / "c" / "d" / "too-deep.gguf", 800);
  // The first two names, with mmproj set apart by hyphens, must be left out, while model_mmproj
  // with an underscore is expected in the result.
  gguf(lm / "pub" / "repo" / "mmproj-model-f16.gguf", 700);
  gguf(lm / "pub" / "repo" / "llava-mmproj-f16.gguf", 700);
  gguf(lm / "pub" / "repo" / "model_mmproj.gguf", 650);
  // The extension is right but the content lacks the GGUF mark, so a check by name alone would
  // report it.
  ASSERT_TRUE(atomic_write_file(lm / "pub" / "fake.gguf", "not a model"));
  fs::create_symlink(lm / "pub" / "repo" / "model-q4.gguf", lm / "alias.gguf");   // inside: reported as the link
  fs::create_symlink(home_ / "outside.gguf", lm / "escape.gguf");                 // out of the folder: never read
  fs::create_directory_symlink(lm, lm / "pub" / "cycle");                         // never entered

  fs::path hub = home_ / "hf" / "hub" / "models--org--repo";
  gguf(hub / "blobs" / "hash1", 1500);
  // Two revisions link to one blob, which must give a single record; by_name would fail on a
  // second one.
  for (const char* rev : {"rev1", "rev2"}) {
    fs::create_directories(hub / "snapshots" / rev);
    // The relative target is resolved from the revision folder, so two steps up reach the
    // repository folder that holds blobs.
    fs::create_symlink("../../blobs/hash1", hub / "snapshots" / rev / "file.gguf");
  }
  fs::path gpt = home_ / "data" / "nomic.ai" / "GPT4All";
  gguf(gpt / "g1.gguf", 400);
  gguf(gpt / "sub" / "g2.gguf", 300);
  // One folder below this root is searched, as g2 shows, but g3 lies two folders down and must be
  // absent.
  gguf(gpt / "sub" / "sub" / "g3.gguf", 200);

  auto found = discover_external_models({"file://file://" + (lm / "pub" / "repo" / "model-q4.gguf").string()});
  auto named = by_name(found);
  std::vector<std::string> names;
  for (const auto& m : found) names.push_back(m.name);
  SCOPED_TRACE(::testing::PrintToString(names));
  // Comparing the two booleans with != means exactly one tag is reported. Either may win, so the
  // next line takes whichever is there.
  ASSERT_TRUE(named.contains("llama3:latest") != named.contains("llama3:8b"));
  const ExternalModel& llama = named.contains("llama3:latest") ? named.at("llama3:latest") : named.at("llama3:8b");
  EXPECT_EQ(llama.source, "Ollama");
  EXPECT_TRUE(llama.needs_link);
  EXPECT_EQ(llama.path, (ollama / "blobs" / "sha256-aaa").string());
  EXPECT_TRUE(named.contains("someone/some-model:Q4_K_M"));
  for (const char* absent : {"evil:latest", "linked:latest", "too-deep", "mmproj-model-f16", "llava-mmproj-f16", "fake",
                             "escape", "g3"})
    EXPECT_FALSE(named.contains(absent)) << absent;
  EXPECT_TRUE(named.contains("Deep"));
  EXPECT_TRUE(named.contains("model_mmproj"));
  ASSERT_TRUE(named.contains("org/repo \u00b7 file"));
  EXPECT_EQ(named.at("org/repo \u00b7 file").size_bytes, 1500u);
  EXPECT_EQ(named.at("org/repo \u00b7 file").source, "Hugging Face");
  EXPECT_TRUE(named.contains("g1"));
  EXPECT_TRUE(named.contains("g2"));
  // The link to the imported file is the same file: one record, marked, and sorted last.
  EXPECT_FALSE(named.contains("alias") && named.contains("model-q4"));
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(found.back().imported);
  EXPECT_EQ(found.back().size_bytes, 1000u);
  // Sizes fall from the front, but the bound i + 1 < size leaves out the last record. That one is
  // the imported file with 1000 bytes, which comes after smaller ones such as g2 with 300.
  for (std::size_t i = 1; i + 1 < found.size(); ++i) EXPECT_GE(found[i - 1].size_bytes, found[i].size_bytes);
  EXPECT_EQ(external_model_to_json(found.front()).size(), 6u);
}

TEST_F(Discovery, NothingInstalledFindsNothing) {
  // Must run before the files below are written, while none of the search folders exist yet.
  EXPECT_TRUE(discover_external_models({}).empty());
  // Sets the variable to the very folder that is the default, so the same root is reached in two
  // ways.
  testing::ScopedEnv same({{"OLLAMA_MODELS", (home_ / ".ollama" / "models").string()}});
  gguf(home_ / ".ollama" / "models" / "blobs" / "sha256-x", 100);
  manifest(home_ / ".ollama" / "models" / "manifests" / "r" / "library" / "m" / "t", "sha256:x");
  EXPECT_EQ(discover_external_models({}).size(), 1u);  // one root named twice reports once
}

}  // namespace
}  // namespace velquin::runtime_manager
