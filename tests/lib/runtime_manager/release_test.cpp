/*
 * Covers choosing a release from a manifest, fetching that manifest, recording and swapping
 * installed files, and looking up models in a registry and a catalogue. Plain tests hand Json
 * straight to the functions. RuntimeCloud tests set replies on a local HTTP service, make the
 * call, then read the request log to see what was asked and in which order. Source addresses come
 * from caller options, state_.settings or environment variables, so each test sets the ones it
 * needs before the call.
 */
#include "lib/runtime_manager/runtime_fixture.h"
#include "support/fake_account.h"

namespace velquin::runtime_manager {
namespace {

// Entries are for linux/x64, the pair named in the expected errors. An empty variant leaves the
// key out altogether, which is not the same as an empty value.
Json artifact(std::string kind, std::string variant, std::string sha) {
  Json a = {{"kind", kind}, {"platform", "linux"}, {"arch", "x64"}, {"sha256", sha},
            {"url", "https://x/quorvanta-" + kind + "-" + variant}};
  if (!variant.empty()) a["variant"] = variant;
  return a;
}

TEST(RuntimeRelease, ArtifactChoice) {
  Json manifest = {{"artifacts", {artifact("runtime", "cpu", "c"), artifact("runtime", "vulkan", "v"),
                                  artifact("worker", "vulkan", "wv")}}};
  // The list is an order of preference: "vulkan" wins although the cpu entry stands first in the
  // manifest.
  auto vulkan = manifest_runtime_artifact(manifest, {"vulkan", "cpu"});
  ASSERT_TRUE(vulkan);
  EXPECT_EQ((**vulkan)["sha256"], "v");
  Json bare = {{"artifacts", {artifact("runtime", "", "plain")}}};
  // An entry without a variant serves as the cpu one: it is taken when "cpu" is in the list and
  // refused when only "vulkan" is asked for.
  EXPECT_EQ((**manifest_runtime_artifact(bare, {"vulkan", "cpu"}))["sha256"], "plain");
  EXPECT_EQ(manifest_runtime_artifact(bare, {"vulkan"}).error().message, "Нет runtime artifact для linux/x64");
  // A manifest that is no object and an artifacts value that is no array both get the same answer
  // as a manifest without artifacts.
  EXPECT_EQ(manifest_runtime_artifact(Json::array(), {"cpu"}).error().message, "Runtime manifest не содержит artifacts");
  EXPECT_EQ(manifest_runtime_artifact({{"artifacts", Json::object()}}, {"cpu"}).error().message,
            "Runtime manifest не содержит artifacts");
  // Without a kind, the file name tells a worker apart.
  Json unnamed = {{"artifacts", {{{"platform", "linux"}, {"arch", "x64"}, {"url", "https://x/quorvanta-worker-a"}}}}};
  EXPECT_NE(find_manifest_artifact(unnamed, "worker", "linux", "x64", {}), nullptr);
  EXPECT_EQ(find_manifest_artifact(unnamed, "runtime", "linux", "x64", {}), nullptr);
}

TEST(RuntimeRelease, VariantReleaseCheck) {
  Json installed = {{"version", "1.2.0"}};
  // Capital hex digits are accepted, and the version equals the installed one. Each failing copy
  // below changes a single field of this.
  Json good = {{"runtimeVersion", "1.2.0"}, {"workerUrl", "u"}, {"sha256", std::string(64, 'A')},
               {"workerSha256", std::string(64, 'b')}};
  EXPECT_TRUE(check_variant_release(good, installed));
  Json other = good;
  other["runtimeVersion"] = "1.3.0";
  EXPECT_EQ(check_variant_release(other, installed).error().message,
            "Вариант установленного релиза недоступен. Сначала обновите runtime; автоматическая смена версии запрещена.");
  Json short_hash = good;
  // 63 digits instead of 64, in the worker's hash only: both hashes must be whole for the pair to
  // count.
  short_hash["workerSha256"] = std::string(63, 'b');
  EXPECT_EQ(check_variant_release(short_hash, installed).error().message, "Нет проверенной пары runtime и worker");
}

TEST_F(RuntimeFixture, InstalledRecordCountsOnlyForItsBinary) {
  fs::create_directories(bin_dir());
  std::string hash(64, 'a');
  // The record holds the hash in capitals and is asked for in lower case, so the match ignores
  // case.
  ASSERT_TRUE(atomic_write_file(bin_dir() / "runtime-version.json",
                                Json{{"sha256", std::string(64, 'A')}, {"version", "1.0"}}.dump()));
  EXPECT_TRUE(read_runtime_version_file(hash));
  EXPECT_EQ(version_file_version(hash), "1.0");
  // A record without a variant reports null here and does not guess one.
  EXPECT_EQ(version_file_variant(hash), nullptr);
  EXPECT_FALSE(read_runtime_version_file(std::string(64, 'b')));
  // An empty hash stands for no known binary and must not match a record.
  EXPECT_FALSE(read_runtime_version_file(""));
  // The hash fits this time, so only the text after the closing brace can spoil the record.
  ASSERT_TRUE(atomic_write_file(bin_dir() / "runtime-version.json",
                                Json{{"sha256", hash}}.dump() + " trailing"));
  EXPECT_FALSE(read_runtime_version_file(hash));
}

TEST_F(RuntimeFixture, FilesReplacedWithBackupsAndRolledBack) {
  fs::path dir = home_ / "install";
  fs::create_directories(dir);
  auto put = [&](const char* name, const char* text) { ASSERT_TRUE(atomic_write_file(dir / name, text)); };
  auto text = [&](const char* name) { return read_file(dir / name).value_or("<none>"); };
  // Pairs of staged file and final place, in the order they are swapped; the three rounds below
  // reuse them.
  std::vector<ReplaceItem> items = {{dir / "quorvanta-runtime.download", dir / "quorvanta-runtime"},
                                    {dir / "quorvanta-worker.download", dir / "quorvanta-worker"},
                                    {dir / "runtime-version.download", dir / "runtime-version.json"}};
  put("quorvanta-runtime.download", "r1");
  put("quorvanta-worker.download", "w1");
  put("runtime-version.download", "v1");
  ASSERT_TRUE(replace_files_with_backup(items));
  EXPECT_EQ(text("quorvanta-runtime"), "r1");
  // Nothing was installed before the first round, so there is nothing to back up.
  EXPECT_FALSE(fs::exists(dir / "quorvanta-runtime.prev"));

  put("quorvanta-runtime.download", "r2");
  put("runtime-version.download", "v2");  // the worker's staged file is missing
  // The runtime stands before the worker in items, so the failure comes after the first pair. All
  // three installed files must still read as in round one.
  auto failed = replace_files_with_backup(items);
  ASSERT_FALSE(failed);
  // Error 2 is the system's "no such file", here for the absent worker download.
  EXPECT_NE(failed.error().message.find("(os error 2)"), std::string::npos) << failed.error().message;
  EXPECT_EQ(text("quorvanta-runtime"), "r1");
  EXPECT_EQ(text("quorvanta-worker"), "w1");
  EXPECT_EQ(text("runtime-version.json"), "v1");
  // The staged version file survives the failure, which is why the third round does not put it
  // again.
  EXPECT_EQ(text("runtime-version.download"), "v2");

  put("quorvanta-runtime.download", "r2");
  put("quorvanta-worker.download", "w2");
  ASSERT_TRUE(replace_files_with_backup(items));
  EXPECT_EQ(text("quorvanta-worker"), "w2");
  EXPECT_EQ(text("quorvanta-worker.prev"), "w1");
  // The backup replaces the extension: runtime-version.json becomes runtime-version.prev. A name
  // without an extension just gains one.
  EXPECT_EQ(text("runtime-version.prev"), "v1");
  EXPECT_EQ(backup_path(dir / "runtime"), dir / "runtime.prev");
}

// Adds a local HTTP service to the runtime fixture. The test framework builds a new fixture object
// for each test, so replies and logged requests do not carry over.
class RuntimeCloud : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    // A fatal failure in SetUp keeps the test body from running against a service that is not
    // there.
    ASSERT_TRUE(cloud_.running()) << "the fake cloud did not start (is node on PATH?)";
  }
  void reply(const std::string& path, int status, const std::string& body, const std::string& type = "application/json") {
    cloud_.control({{"cloudReplies", {{path, {{"status", status}, {"body", body}, {"contentType", type}}}}}});
  }
  testing::FakeAccountService cloud_;
};

TEST_F(RuntimeCloud, UpdateCheckReadsTheChannelManifest) {
  install_runtime();
  // The record below needs the real hash of the installed runtime; with another one it would not
  // count and the installed version would be unknown.
  std::string current = file_sha256_hex_or_empty(bin_dir() / "quorvanta-runtime");
  ASSERT_TRUE(atomic_write_file(bin_dir() / "runtime-version.json",
                                Json{{"sha256", current}, {"version", "1.0.0"}}.dump()));
  // "critical" is text and not a boolean on purpose: the result must be false, not an error.
  Json manifest = {{"runtimeVersion", "1.1.0"},
                   {"critical", "yes"},
                   {"artifacts", {artifact("runtime", "cpu", std::string(64, 'c')), artifact("worker", "cpu", "w")}}};
  reply("/release-manifests/beta.json", 200, manifest.dump());
  // Plain http is taken only from the host the application is configured with.
  state_.settings.code_host_source = cloud_.base() + "/configured";
  // The blanks and the final slash must vanish, so that the request goes to
  // /release-manifests/beta.json.
  Json options = {{"compute", "cpu"}, {"channel", "beta"}, {"manifestBaseUrl", " " + cloud_.base() + "/release-manifests/ "}};
  auto update = fetch_runtime_manifest(state_.settings, options);
  ASSERT_TRUE(update) << update.error().message;
  EXPECT_EQ((*update)["runtimeVersion"], "1.1.0");
  EXPECT_EQ((*update)["critical"], false);
  EXPECT_EQ((*update)["channel"], "beta");
  EXPECT_EQ((*update)["variant"], "cpu");
  // Taken from the worker entry of the same variant as the chosen runtime.
  EXPECT_EQ((*update)["workerUrl"], "https://x/quorvanta-worker-cpu");
  EXPECT_EQ((*update)["currentSha256"], current);
  EXPECT_EQ((*update)["installedVersion"], "1.0.0");
  // The record names no variant, and here it is reported as cpu.
  EXPECT_EQ((*update)["installedVariant"], "cpu");
  // Both the version (1.1.0 against 1.0.0) and the hash differ from what is installed.
  EXPECT_EQ((*update)["updateAvailable"], true);
  auto req = cloud_.requests().back();
  EXPECT_EQ(req["headers"]["user-agent"], "velquin-desktop");

  Json unknown_channel = options;
  // No reply is set for nightly.json, so the service answers 404 and the status must show in the
  // error.
  unknown_channel["channel"] = "nightly";
  auto missing = fetch_runtime_manifest(state_.settings, unknown_channel);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Runtime manifest HTTP 404 Not Found");
}

TEST_F(RuntimeCloud, BuiltInSourcesAreTriedInOrder) {
  // Both built-in sources point at the same service under different paths, so one request log
  // shows the order.
  testing::ScopedEnv env({{"VELQUIN_RUNTIME_DOWNLOAD_URL", cloud_.base() + "/desktop/download/runtime"},
                          {"VELQUIN_RUNTIME_MANIFEST_URL", cloud_.base() + "/release-manifests"}});
  // Only the second source has a manifest. The first must fail and be passed over; with no channel
  // given, stable.json is asked for.
  reply("/release-manifests/stable.json", 200, Json{{"artifacts", {artifact("runtime", "cpu", "c")}}}.dump());
  auto update = fetch_runtime_manifest(state_.settings, {{"compute", "cpu"}});
  ASSERT_TRUE(update) << update.error().message;
  auto reqs = cloud_.requests();
  // Guards the size() - 2 below, which would wrap round to a huge index if there were fewer than
  // two requests.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[reqs.size() - 2]["path"], "/desktop/download/runtime/stable.json");
  EXPECT_EQ(reqs.back()["path"], "/release-manifests/stable.json");

  // The front end sends the built-in address as its default: it stands for the same pair.
  auto named = fetch_runtime_manifest(state_.settings,
                                      {{"compute", "cpu"}, {"manifestBaseUrl", RuntimeSettings{}.code_host_source + "/"}});
  ASSERT_TRUE(named) << named.error().message;
  // Two more requests mean that both sources were tried again, and that the default address itself
  // was not asked.
  EXPECT_EQ(cloud_.requests().size(), reqs.size() + 2);
  EXPECT_EQ(cloud_.requests().back()["path"], "/release-manifests/stable.json");
}

TEST_F(RuntimeCloud, CallerBasesOnlyOverHttpsOrTheConfiguredHost) {
  state_.settings.code_host_source = cloud_.base() + "/configured";
  state_.settings.download_source = "https://downloads.example/runtime";
  testing::ReservedPort reserved;
  // Same loopback host as the configured service but another port, so the http exception has to
  // compare the port too.
  int port = reserved.number();
  struct Case {
    std::string base;
    std::string source;  // empty: refused
  };
  // An https address passes with its spelling kept, less the final slash. Plain http passes only
  // for the configured host and port, where the path may differ. The downloads host is refused
  // over http although it is a configured source under https.
  const Case cases[] = {
      {"https://mirror.example/manifests/", "https://mirror.example/manifests"},
      {"HTTPS://Mirror.Example/m", "HTTPS://Mirror.Example/m"},
      {cloud_.base() + "/elsewhere", cloud_.base() + "/elsewhere"},
      {fmt::format("http://127.0.0.1:{}/m", port), ""},
      {fmt::format("http://localhost:{}/m", port), ""},
      {"http://192.168.1.1/m", ""},
      {"http://downloads.example/runtime", ""},
      {"file:///etc", ""},
      {"ftp://mirror.example/m", ""},
      {"https://", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto sources = manifest_sources(state_.settings, {{"manifestBaseUrl", c.base}});
    if (c.source.empty()) {
      ASSERT_FALSE(sources);
      EXPECT_EQ(sources.error().message, "Манифест runtime загружается только по https или с настроенного сервера");
    } else {
      ASSERT_TRUE(sources) << sources.error().message;
      EXPECT_EQ(*sources, std::vector<std::string>{c.source});
    }
  }
  auto builtin = manifest_sources(state_.settings, Json::object());
  ASSERT_TRUE(builtin);
  // Without a caller's base both sources are returned, the download one first.
  EXPECT_EQ(*builtin, (std::vector<std::string>{"https://downloads.example/runtime", cloud_.base() + "/configured"}));

  // A refused base is never asked: a loopback listener that is not the configured host sees nothing.
  testing::FakeAccountService other;
  ASSERT_TRUE(other.running());
  // Gives the listener a good answer for that path, so the failure below cannot come from a 404.
  other.control({{"cloudReplies", {{"/m/stable.json", {{"status", 200}, {"body", "{}"}}}}}});
  auto update = fetch_runtime_manifest(state_.settings, {{"manifestBaseUrl", other.base() + "/m"}});
  ASSERT_FALSE(update);
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(RuntimeCloud, PublicRegistryLookup) {
  testing::ScopedEnv env({{"VELQUIN_OLLAMA_REGISTRY_URL", cloud_.base()}});
  // The digest "sha256:w" belongs to the layer with the model media type. The last layer's size is
  // text, not a number.
  Json manifest = {{"config", {{"digest", "sha256:cfg"}}},
                   {"layers",
                    {{{"mediaType", "application/vnd.ollama.image.model"}, {"digest", "sha256:w"}, {"size", 10}},
                     {{"mediaType", "x"}, {"size", 20}},
                     {{"mediaType", "y"}, {"size", "30"}}}}};
  // A bare model name is looked up under library/. Its config blob, a second request, supplies the
  // parameters and the quantization.
  cloud_.control({{"cloudReplies",
                   {{"/v2/library/llama3/manifests/latest", {{"status", 200}, {"body", manifest.dump()}}},
                    {"/v2/library/llama3/blobs/sha256:cfg",
                     {{"status", 200}, {"body", R"({"model_type":"8B","file_type":"Q4_K_M"})"}}}}}});
  auto info = ollama_registry_info(state_.settings, "llama3", "latest");
  ASSERT_TRUE(info) << info.error().message;
  // 10 + 20; the size given as the text "30" adds nothing.
  EXPECT_EQ((*info)["size"], 30);
  EXPECT_EQ((*info)["parameters"], "8B");
  EXPECT_EQ((*info)["quantization"], "Q4_K_M");
  EXPECT_EQ((*info)["weights"]["url"], cloud_.base() + "/v2/library/llama3/blobs/sha256:w");
  auto reqs = cloud_.requests();
  // The last request is for the config blob, so the manifest request is the one before it.
  EXPECT_EQ(reqs[reqs.size() - 2]["headers"]["accept"], "application/vnd.docker.distribution.manifest.v2+json");

  // An unknown tag is a success holding null, which sets "no such model" apart from a failed
  // lookup.
  EXPECT_EQ(*ollama_registry_info(state_.settings, "llama3", "nope"), nullptr);
  std::size_t before = cloud_.requests().size();
  // A slash in the name, an empty tag and letters outside ASCII also give null, and the unchanged
  // count below shows they are settled without a request.
  for (auto [name, tag] : {std::pair{"a/b", "x"}, std::pair{"a", ""}, std::pair{"мод", "x"}})
    EXPECT_EQ(*ollama_registry_info(state_.settings, name, tag), nullptr);
  EXPECT_EQ(cloud_.requests().size(), before);
}

TEST_F(RuntimeCloud, CatalogueIsPassedThrough) {
  // A blank variable counts like an unset one. The catalogue address then comes from the design
  // files address: same host, with the path /api/desktop/model-catalog.
  testing::ScopedEnv env({{"VELQUIN_MODEL_CATALOG_URL", "  "}, {"VITE_VELQUIN_MODEL_CATALOG_URL", std::nullopt},
                          {"VELQUIN_DESIGN_FILES_URL", cloud_.base() + "/api/design/files"}});
  auto cat = model_catalog_remote();
  ASSERT_TRUE(cat) << cat.error().message;
  EXPECT_EQ((*cat)["models"][0]["id"], "qwen3-4b");
  reply("/api/desktop/model-catalog", 503, R"({"message":"Каталог недоступен"})");
  // An answer from the service with an error status gets the "config:" prefix, then the service's
  // own message and the HTTP status.
  EXPECT_EQ(model_catalog_remote().error().message, "config:Каталог недоступен: HTTP 503 Service Unavailable");
  // Overrides the blank value set above. An address that cannot be used falls under "network:", so
  // callers can tell the two kinds apart by prefix.
  testing::ScopedEnv bad({{"VELQUIN_MODEL_CATALOG_URL", "not a url"}});
  EXPECT_TRUE(model_catalog_remote().error().message.starts_with("network:"));
}

}  // namespace
}  // namespace velquin::runtime_manager
