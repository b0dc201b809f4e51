/*
 * Collects memory, processor, system name and graphics adapter into one JSON object for the
 * interface. system_hardware_sources supplies four functions that ask Linux through /proc, /sys,
 * system calls and child programs; probe_machine_hardware calls them and settles which answer
 * wins. The system answer is a loose JSON object whose keys the writer, linux_system_answer, and
 * the readers here must agree on. Missing facts fall back to another source or a default, and only
 * an unknown memory total fails the probe.
 */
#include <poll.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <sstream>
#include <thread>

#include "lib/runtime_manager/runtime_manager.h"

namespace velquin::runtime_manager {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kOutputLimit = 64 * 1024;

// Takes decimal digits with an optional plus, so "+12" is 12. Empty text, "12 kB", "-1" and
// numbers past 64 bits give none.
std::optional<std::uint64_t> digits(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

// A JSON integer from 0 up; fractions and negative numbers are none.
std::optional<std::uint64_t> json_count(const Json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  auto n = v->get<std::int64_t>();
  return n >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(n)) : std::nullopt;
}

// A count as the system answer gives it: an unsigned JSON integer, or a text of decimal digits.
std::optional<std::uint64_t> usable_count(const Json& answer, const char* key) {
  const Json* v = json_at(answer, {key});
  if (v && v->is_string()) return digits(v->get_ref<const std::string&>());
  return json_count(v);
}

// 2^54 KiB would be 2^64 bytes, one more than the type holds, so from there on the result stays at
// the maximum instead of wrapping to a small number.
std::uint64_t kib_to_bytes(std::uint64_t kib) { return kib >= (1ull << 54) ? kMax : kib * 1024; }

std::string strip_prefix_repeatedly(std::string text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

std::string os_name(const Json& answer) {
  const Json* caption = json_at(answer, {"caption"});
  if (!caption || !caption->is_string()) return "Linux";
  std::string name = trim_unicode(caption->get<std::string>());
  name = strip_prefix_repeatedly(strip_prefix_repeatedly(name, "Microsoft "), "Майкрософт ");
  return name.empty() ? "Linux" : name;
}

std::string cpu_name(const Json& answer) {
  const Json* cpu = json_at(answer, {"cpu"});
  if (cpu && cpu->is_string() && !trim_unicode(cpu->get<std::string>()).empty())
    return trim_unicode(cpu->get<std::string>());
  if (auto id = shell::env_var_or_vite("PROCESSOR_IDENTIFIER")) return *id;
  return "Неизвестно";
}

// Reads the first line that is not blank, so with several cards the first one listed is reported.
// "Card, 8192" gives 8192 MiB, that is 8589934592 bytes. If the second field is not a number, the
// card is still returned, without a memory size.
std::optional<GpuInfo> nvidia_adapter(const std::optional<std::string>& output) {
  if (!output || !valid_utf8(*output)) return std::nullopt;
  std::istringstream lines(*output);
  std::string line;
  while (std::getline(lines, line)) {
    if (trim_unicode(line).empty()) continue;
    GpuInfo gpu{trim_unicode(line.substr(0, line.find(','))), "nvidia", std::nullopt};
    if (auto comma = line.find(','); comma != std::string::npos) {
      std::string rest = line.substr(comma + 1);
      if (auto mib = digits(trim_unicode(rest.substr(0, rest.find(','))))) {
        gpu.memory_bytes = *mib > kMax / 1'048'576 ? kMax : *mib * 1'048'576;
      }
    }
    return gpu;
  }
  return std::nullopt;
}

std::optional<GpuInfo> listed_adapter(const Json& answer) {
  const Json* gpus = json_at(answer, {"gpus"});
  // A single adapter may come as a plain object instead of an array and is treated as a list of
  // one.
  std::vector<Json> list;
  if (gpus && gpus->is_array()) list.assign(gpus->begin(), gpus->end());
  else if (gpus && gpus->is_object()) list.push_back(*gpus);
  std::optional<GpuInfo> first;
  for (const auto& adapter : list) {
    auto gpu = classify_gpu_vendor(adapter);
    if (!gpu) continue;
    // An NVIDIA or AMD adapter wins even when listed after another: Intel first and AMD second
    // returns the AMD one. With neither present, the first usable adapter is returned.
    if (gpu->vendor == "nvidia" || gpu->vendor == "amd") return gpu;
    if (!first) first = gpu;
  }
  return first;
}

Json gpu_json(const GpuInfo& g) {
  Json out = {{"name", g.name}, {"vendor", g.vendor}};
  // An unknown size leaves the key out instead of writing 0 or null.
  if (g.memory_bytes) out["memoryBytes"] = *g.memory_bytes;
  return out;
}

// --- what this system tells -------------------------------------------------------------------

std::optional<std::string> read_text(const fs::path& p) {
  auto t = read_file(p);
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

std::string field_after_colon(const std::string& line) {
  auto colon = line.find(':');
  return colon == std::string::npos ? "" : trim_unicode(line.substr(colon + 1));
}

// Values in os-release may stand in single or double quotes; one matching outer pair is removed
// and the inside is left as it is.
std::string unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) return v.substr(1, v.size() - 2);
  return v;
}

// A child program's standard output when it exits with 0 within the limit; its tree is ended
// when it does not.
std::optional<std::string> run_probe(const std::string& program, std::vector<std::string> args, milliseconds limit) {
  auto resolved = shell::resolve_executable(program);
  if (!resolved) return std::nullopt;
  platform::SpawnSpec spec = shell::hidden_command_os(*resolved);
  spec.args = std::move(args);
  spec.in = platform::Stdio::Null;
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Null;
  auto child = platform::spawn_process(spec);
  if (!child) return std::nullopt;
  std::string out;
  auto deadline = Clock::now() + limit;
  // The descriptor is taken out of child, which keeps -1, so closing it is up to this function on
  // each path below.
  int fd = std::exchange(child->stdout_fd, -1);
  while (fd >= 0 && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most 100 ms at a time, so the deadline is looked at again even when the program
    // stays silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Past the limit data is still read but thrown away; if reading stopped, the child could block
    // on a full pipe and never exit.
    if (n > 0 && out.size() < kOutputLimit) out.append(buf, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
      ::close(fd);
      fd = -1;
    }
  }
  // Still open here means the time ran out before the output ended; the partial text is dropped.
  if (fd >= 0) {
    ::close(fd);
    shell::kill_process_tree(*child);
    return std::nullopt;
  }
  // A closed output does not mean the program has exited, so its end is awaited within the same
  // deadline. An exit code other than 0 gives none, even when there was output.
  while (Clock::now() < deadline) {
    auto ended = platform::try_wait_child(*child);
    if (!ended) break;
    if (ended->has_value()) return **ended == 0 ? std::optional<std::string>(out) : std::nullopt;
    std::this_thread::sleep_for(milliseconds(20));
  }
  shell::kill_process_tree(*child);
  return std::nullopt;
}

// Serves the name only when lspci gave none; the ids are the PCI vendor numbers as sysfs prints
// them.
std::string pci_vendor_name(const std::string& id) {
  if (id == "0x10de") return "NVIDIA";
  if (id == "0x1002") return "AMD Radeon";
  if (id == "0x8086") return "Intel";
  return "GPU";
}

// The display adapters of /sys/class/drm, named by lspci where it can.
Json drm_adapters(const RuntimeSettings& s) {
  Json gpus = Json::array();
  std::error_code ec;
  for (fs::directory_iterator it("/sys/class/drm", ec), end; !ec && it != end; it.increment(ec)) {
    std::string card = it->path().filename().string();
    // Keeps "card0" but skips connectors such as "card0-HDMI-A-1", which would list the same
    // adapter again, and render nodes.
    if (!card.starts_with("card") || card.find('-') != std::string::npos) continue;
    fs::path device = it->path() / "device";
    std::string vendor = trim_unicode(read_text(device / "vendor").value_or(""));
    std::string model = trim_unicode(read_text(device / "device").value_or(""));
    if (vendor.empty()) continue;
    // The device entry is a link; for a PCI card its resolved folder is named by the slot address,
    // which is what lspci takes after -s.
    std::string slot = fs::canonical(device, ec).filename().string();
    std::string name;
    if (auto listed = run_probe("lspci", {"-s", slot, "-mm"}, s.hardware_probe_limit)) {
      // -mm: slot "class" "vendor" "device" ...
      std::vector<std::string> quoted;
      // Collects the quoted fields in order and goes on after each closing quote. A line with the
      // fields "VGA", "Maker" and "Model" gives the name "Maker Model"; fewer than three fields
      // leave it empty for the fallback below.
      for (std::size_t i = listed->find('"'); i != std::string::npos; i = listed->find('"', i + 1)) {
        auto close = listed->find('"', i + 1);
        if (close == std::string::npos) break;
        quoted.push_back(listed->substr(i + 1, close - i - 1));
        i = close;
      }
      if (quoted.size() >= 3) name = quoted[1] + " " + quoted[2];
    }
    if (name.empty()) name = fmt::format("{} {}", pci_vendor_name(vendor), model);
    Json adapter = {{"Name", lossy_utf8(name)}};
    // This file holds a byte count where the driver offers it. It is stored as a number because
    // classify_gpu_vendor reads AdapterRAM with json_count, which refuses text.
    if (auto vram = digits(trim_unicode(read_text(device / "mem_info_vram_total").value_or("")))) adapter["AdapterRAM"] = *vram;
    gpus.push_back(std::move(adapter));
  }
  return gpus;
}

Json linux_system_answer(const RuntimeSettings& s) {
  Json answer = Json::object();
  std::istringstream meminfo(read_text("/proc/meminfo").value_or(""));
  for (std::string line; std::getline(meminfo, line);) {
    std::string value = field_after_colon(line);
    // "MemTotal:   16384 kB" becomes "16384 kB" and then "16384". It stays text, which
    // usable_count accepts.
    std::string number = value.substr(0, value.find(' '));
    if (line.starts_with("MemTotal:")) answer["totalKb"] = number;
    if (line.starts_with("MemAvailable:")) answer["freeKb"] = number;
  }
  std::istringstream cpuinfo(read_text("/proc/cpuinfo").value_or(""));
  std::uint64_t processors = 0;
  for (std::string line; std::getline(cpuinfo, line);) {
    // Each logical processor has its own entry, so this counts threads rather than physical cores.
    // If no such line is found, "cores" is left out and the probe asks sysconf.
    if (line.starts_with("processor")) ++processors;
    if (line.starts_with("model name") && !answer.contains("cpu")) answer["cpu"] = lossy_utf8(field_after_colon(line));
  }
  if (processors) answer["cores"] = processors;
  std::istringstream release(read_text("/etc/os-release").value_or(""));
  for (std::string line; std::getline(release, line);)
    if (line.starts_with("PRETTY_NAME=")) answer["caption"] = lossy_utf8(unquote(trim_unicode(line.substr(12))));
  answer["gpus"] = drm_adapters(s);
  return answer;
}

}  // namespace

// An adapter without a text name, or a basic display driver, is no adapter at all. The vendor is
// judged by words in the lower-cased name, tested in a fixed order, and stays "other" when none
// fits. Memory outside the accepted range, 0 included, is left unset without rejecting the
// adapter.
std::optional<GpuInfo> classify_gpu_vendor(const Json& adapter) {
  const Json* name = json_at(adapter, {"Name"});
  if (!name || !name->is_string()) return std::nullopt;
  GpuInfo gpu{trim_unicode(name->get<std::string>()), "other", std::nullopt};
  std::string lower = to_lower_ascii(gpu.name);
  if (lower.find("basic display") != std::string::npos) return std::nullopt;
  // The adapter memory some systems report wraps past 32 bits: a value that large is no size.
  if (auto ram = json_count(json_at(adapter, {"AdapterRAM"})); ram && *ram >= 1 && *ram <= 3'999'999'999)
    gpu.memory_bytes = *ram;
  auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  if (has("nvidia") || has("geforce") || has("quadro")) gpu.vendor = "nvidia";
  else if (has("amd") || has("radeon")) gpu.vendor = "amd";
  else if (has("intel")) gpu.vendor = "intel";
  else if (has("apple")) gpu.vendor = "apple";
  return gpu;
}

HardwareSources system_hardware_sources(const RuntimeSettings& s) {
  HardwareSources src;
  // The settings are captured by value, so the returned functions stay valid after the caller's
  // object is gone.
  src.system_answer = [s] { return linux_system_answer(s); };
  src.memory_status = []() -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return std::nullopt;
    // The kernel gives its counts in units of mem_unit bytes; a unit of 0 is read as 1 so the
    // sizes do not become 0.
    std::uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    return std::pair{static_cast<std::uint64_t>(info.totalram) * unit,
                     static_cast<std::uint64_t>(info.freeram + info.bufferram) * unit};
  };
  src.processor_count = [] {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::uint32_t>(n) : 0u;
  };
  src.nvidia_smi = [s] {
    return run_probe("nvidia-smi", {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"},
                     s.hardware_probe_limit);
  };
  return src;
}

// For memory and processor count the system answer goes first and the system calls fill the gaps.
// Each call asks all sources again and may wait for the child programs up to their limits.
Result<Json> probe_machine_hardware(const HardwareSources& sources) {
  Json answer = sources.system_answer();
  auto status = sources.memory_status();
  std::uint64_t total = 0;
  if (auto kb = usable_count(answer, "totalKb")) total = kib_to_bytes(*kb);
  else if (status) total = status->first;
  else return fail("Linux не сообщил объём памяти");
  // Starts at the total, so when no source knows the free memory, all of it counts as available.
  std::uint64_t available = total;
  if (auto kb = usable_count(answer, "freeKb")) available = kib_to_bytes(*kb);
  else if (status) available = status->second;

  // nvidia-smi is asked first because it reports the card's memory; the adapters from sysfs serve
  // when it is absent, fails or prints nothing usable.
  std::optional<GpuInfo> gpu = nvidia_adapter(sources.nvidia_smi());
  if (!gpu) gpu = listed_adapter(answer);
  std::uint32_t count = 0;
  if (auto cores = usable_count(answer, "cores")) count = static_cast<std::uint32_t>(*cores);
  else count = sources.processor_count();

  // Total and available may come from different sources, so the smaller of the two is taken and
  // available never exceeds the total.
  Json out = {{"totalBytes", total},
              {"availableBytes", std::min(available, total)},
              {"cpuName", cpu_name(answer)},
              {"cpuCount", count},
              {"unified", false},
              {"platform", "linux"},
              {"osName", os_name(answer)}};
  // Without a recognised adapter the "gpu" key is missing altogether, and readers must allow for
  // that.
  if (gpu) out["gpu"] = gpu_json(*gpu);
  return out;
}

}  // namespace velquin::runtime_manager
