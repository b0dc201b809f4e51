/*
 * Checks how the machine description is put together from several sources that may each fail or
 * answer badly. Most tests pass canned answers through fixed(), so the results do not depend on
 * the machine. The last test uses the real system sources, with a hanging nvidia-smi placed in
 * front of any other. Together they fix the order in which sources are preferred, the cleaning of
 * texts and numbers, and the one case that is an error.
 */
#include "lib/runtime_manager/runtime_fixture.h"

namespace velquin::runtime_manager {
namespace {

constexpr std::uint64_t GiB = 1ull << 30;

// Builds the four sources from constants: the description, the memory status (total, then
// available), a processor count of 12 and the nvidia-smi output. The lambdas hold copies, so they
// stay valid after the arguments are gone.
HardwareSources fixed(Json answer, std::optional<std::pair<std::uint64_t, std::uint64_t>> status,
                      std::optional<std::string> nvidia = std::nullopt) {
  return {[answer] { return answer; }, [status] { return status; }, [] { return 12u; }, [nvidia] { return nvidia; }};
}

TEST(Hardware, AdapterVendorsAndMemory) {
  struct Case {
    Json adapter;
    std::optional<std::string> vendor;  // none: not an adapter
    std::optional<std::uint64_t> memory;
  };
  // AdapterRAM is a 32-bit field in Windows, so larger cards show up close to 4 GiB. The table
  // therefore keeps 3999999999 but expects no memory for 4000000000 and for 4293918720, which is 4
  // GiB less 1 MiB. Zero and a fraction give none either. An empty name is still an adapter of
  // vendor "other", while a name that is not a string is no adapter.
  const Case cases[] = {
      {{{"Name", " NVIDIA GeForce RTX 3060 "}, {"AdapterRAM", 3999999999ull}}, "nvidia", 3999999999ull},
      {{{"Name", "Quadro P400"}, {"AdapterRAM", 4000000000ull}}, "nvidia", std::nullopt},
      {{{"Name", "AMD Radeon RX 6600"}, {"AdapterRAM", 4293918720ull}}, "amd", std::nullopt},
      {{{"Name", "Intel(R) UHD Graphics"}, {"AdapterRAM", 0}}, "intel", std::nullopt},
      {{{"Name", "Apple M2"}, {"AdapterRAM", 1.5}}, "apple", std::nullopt},
      {{{"Name", ""}}, "other", std::nullopt},
      {{{"Name", "Microsoft Basic Display Adapter"}}, std::nullopt, std::nullopt},
      {{{"Name", 5}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapter.dump());
    auto gpu = classify_gpu_vendor(c.adapter);
    // This has to be fatal: it guarantees that c.vendor holds a value where it is dereferenced
    // below.
    ASSERT_EQ(gpu.has_value(), c.vendor.has_value());
    if (!gpu) continue;
    EXPECT_EQ(gpu->vendor, *c.vendor);
    EXPECT_EQ(gpu->memory_bytes, c.memory);
  }
}

TEST(Hardware, ProbeReadsEverySourceWithFallbacks) {
  Json answer = {{"caption", " Microsoft Microsoft Windows 11 Pro"}, {"totalKb", "16777216"}, {"freeKb", "+99999999"},
                 {"cpu", "  AMD Ryzen 7  "}, {"cores", 16},
                 {"gpus", {{{"Name", "Intel(R) UHD Graphics"}}, {{"Name", "AMD Radeon RX 6600"}}}}};
  // The description wins over the memory status of 8 and 4 GiB: 16777216 KB times 1024 is
  // 17179869184 bytes. The free figure with its plus sign is larger than that and is cut to the
  // total.
  auto info = probe_machine_hardware(fixed(answer, std::pair{8 * GiB, 4 * GiB})).value();
  EXPECT_EQ(info["totalBytes"], 17179869184ull);
  EXPECT_EQ(info["availableBytes"], 17179869184ull);  // never above the total
  EXPECT_EQ(info["cpuName"], "AMD Ryzen 7");
  EXPECT_EQ(info["cpuCount"], 16);
  // Both leading "Microsoft" words are dropped, not just one.
  EXPECT_EQ(info["osName"], "Windows 11 Pro");
  // The platform does not follow the caption, which names Windows here.
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["unified"], false);
  // The Radeon is chosen although the Intel adapter is listed first, and no memoryBytes key
  // appears when the size is unknown.
  EXPECT_EQ(info["gpu"], (Json{{"name", "AMD Radeon RX 6600"}, {"vendor", "amd"}}));
  EXPECT_FALSE(info.contains("osVersion"));

  // nvidia-smi's first line wins over the listed adapters; a memory that is no number is left out.
  auto nvidia = probe_machine_hardware(fixed(answer, std::nullopt, "NVIDIA GeForce RTX 4090, 24564\nOther, 1\n")).value();
  // The memory column is in MiB: 24564 times 1048576 is 25757220864 bytes.
  EXPECT_EQ(nvidia["gpu"], (Json{{"name", "NVIDIA GeForce RTX 4090"}, {"vendor", "nvidia"}, {"memoryBytes", 25757220864ull}}));
  auto odd = probe_machine_hardware(fixed(answer, std::nullopt, "\n  Tesla T4 , n/a\n")).value();
  EXPECT_EQ(odd["gpu"], (Json{{"name", "Tesla T4"}, {"vendor", "nvidia"}}));

  // Nothing from the description: the memory status, the processor count and the defaults.
  testing::ScopedEnv no_id({{"PROCESSOR_IDENTIFIER", std::nullopt}, {"VITE_PROCESSOR_IDENTIFIER", std::nullopt}});
  // Every field is present but unusable: a negative number, a fraction, blank texts, and an
  // adapter that does not count, given as a single object instead of a list.
  Json bare = {{"totalKb", "-5"}, {"freeKb", 1.5}, {"cpu", "   "}, {"caption", "   "}, {"gpus", {{"Name", "Microsoft Basic Display Adapter"}}}};
  auto fallback = probe_machine_hardware(fixed(bare, std::pair{8 * GiB, 3 * GiB})).value();
  EXPECT_EQ(fallback["totalBytes"], 8 * GiB);
  EXPECT_EQ(fallback["availableBytes"], 3 * GiB);
  EXPECT_EQ(fallback["cpuName"], "Неизвестно");
  EXPECT_EQ(fallback["cpuCount"], 12);
  EXPECT_EQ(fallback["osName"], "Linux");
  EXPECT_FALSE(fallback.contains("gpu"));

  // Total memory is the one value here without a default, so losing both of its sources fails the
  // whole probe.
  auto none = probe_machine_hardware(fixed(nullptr, std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Linux не сообщил объём памяти");
}

TEST_F(RuntimeFixture, TheSystemProbeAnswersAndAHangingProbeIsEnded) {
  // A stand-in nvidia-smi that never ends, first on the search path.
  fs::path bin = home_ / "bin";
  fs::create_directories(bin);
  // The script writes its own process id first and then uses exec, which keeps that id, so the
  // number in the file names the sleeping process itself.
  ASSERT_TRUE(atomic_write_file(bin / "nvidia-smi", "#!/bin/sh\necho \"$$\" > \"$0.pid\"\nexec sleep 1000\n"));
  fs::permissions(bin / "nvidia-smi", fs::perms::owner_all);
  // The folder is put in front of the old search path instead of replacing it, because the script
  // still needs to find sleep.
  testing::ScopedEnv path({{"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))}});
  state_.settings.hardware_probe_limit = milliseconds(500);
  // Ending the hanging tool costs only its own answer: memory and processor count must still
  // arrive.
  auto info = probe_machine_hardware(system_hardware_sources(state_.settings));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_GT((*info)["totalBytes"].get<std::uint64_t>(), 0u);
  EXPECT_LE((*info)["availableBytes"].get<std::uint64_t>(), (*info)["totalBytes"].get<std::uint64_t>());
  EXPECT_GT((*info)["cpuCount"].get<std::uint32_t>(), 0u);
  // A missing file is read as "0", which the next line rejects, so the test cannot pass when the
  // script never ran.
  int pid = std::stoi(read_file(bin / "nvidia-smi.pid").value_or("0"));
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(testing::process_alive(pid));
}

}  // namespace
}  // namespace velquin::runtime_manager
