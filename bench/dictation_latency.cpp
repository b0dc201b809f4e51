// Dictation: the time from the end of a spoken phrase to its final result, and the CPU share of
// the listening process while the phrase plays, for the program's dictation worker beside the
// pocketsphinx command-line tool listening on the same capture device. Both hear the same
// espeak-ng phrase, played at the pace of real time into a private PulseAudio server.
// Needs espeak-ng, sox, pulseaudio, paplay and pocketsphinx (scripts/deps.sh).
// Usage: bench_dictation_latency [runs=5]
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "dictation/dictation.h"
#include "dictation/spoken_audio.h"
#include "support/support.h"

using namespace velquin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kTrailing = 1.5;
constexpr std::string_view kPhrase = "i want to go home";

// Thrown, so that the sound server and the temporary folder are cleaned up on the way out.
struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void die(const std::string& why) { throw BenchFailure(why); }

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// CPU time (user + system) a process has used so far, in milliseconds.
double cpu_ms(int pid) {
  std::ifstream in(pid == 0 ? "/proc/self/stat" : fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') fields.push_back(std::exchange(field, ""));
    else field += c;
  }
  // utime and stime are fields 14 and 15 of the line; the third and fourth after the state, minus two.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Sample {
  double latency_ms = 0;  // from the end of the phrase to its final text
  double cpu_share = 0;   // CPU time over wall time from the start of playback to the final text
  std::string text;
};

// A shell that notes when the first final text arrives.
class TimedShell : public testing::FakeShell {
 public:
  void emit(std::string_view event, const Json& payload) override {
    FakeShell::emit(event, payload);
    std::lock_guard lock(mu_);
    if (event == "dictation-event" && payload.value("type", "") == "final" && !final_) {
      final_ = Clock::now();
      text_ = payload.value("text", "");
    }
    if (event == "dictation-event" && payload.value("state", "") == "listening") listening_ = true;
    if (event == "dictation-event" && payload.value("state", "") == "stopped") stopped_ = true;
    changed_.notify_all();
  }
  bool wait_listening() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return listening_; });
  }
  void wait_stopped() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return stopped_; });
  }
  std::optional<Clock::time_point> wait_final(std::string& text) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return final_.has_value(); });
    text = text_;
    return final_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool listening_ = false;
  bool stopped_ = false;
  std::optional<Clock::time_point> final_;
  std::string text_;
};

Sample program_run(const testing::SpokenPhrase& phrase) {
  testing::PulseServer pulse;
  if (!pulse.running()) die("pulseaudio did not start");
  TimedShell shell;
  dictation::DictationState state;
  if (!dictation::dictation_start(shell, state, std::nullopt, std::string("en-US"))) die("dictation_start failed");
  if (!shell.wait_listening()) die("the worker never listened");
  double cpu0 = cpu_ms(0);
  auto played = Clock::now();
  if (!pulse.play(phrase.wav)) die("paplay did not start");
  Sample s;
  auto final_at = shell.wait_final(s.text);
  if (!final_at) die("no final result from the program");
  double wall = ms_between(played, *final_at);
  s.cpu_share = (cpu_ms(0) - cpu0) / wall;
  s.latency_ms = wall - (phrase.seconds - kTrailing) * 1000.0;
  (void)dictation::dictation_send_command(shell, state, dictation::StopCommand{});
  // The worker speaks to this shell until it has stopped.
  shell.wait_stopped();
  pulse.wait_played();
  return s;
}

// Reads the child's stream until a line satisfies `done`; that line, or none after the limit.
std::optional<std::string> read_until(int fd, std::string& buffer, const std::function<bool(const std::string&)>& done,
                                      std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (done(line)) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

class Drain {
 public:
  explicit Drain(int fd)
      : thread_([this, fd] {
          std::string sink;
          while (running_) (void)read_until(fd, sink, [](const std::string&) { return false; }, std::chrono::seconds(1));
        }) {}
  ~Drain() {
    running_ = false;
    thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

Sample tool_run(const testing::SpokenPhrase& phrase) {
  testing::PulseServer pulse;
  if (!pulse.running()) die("pulseaudio did not start");
  platform::SpawnSpec spec;
  // Line-buffered, so that each result leaves the tool when it is printed.
  spec.program = "stdbuf";
  spec.args = {"-oL", "pocketsphinx_continuous", "-inmic", "yes"};
  spec.out = spec.err = platform::Stdio::Pipe;
  auto child = platform::spawn_process(spec);
  if (!child) die("pocketsphinx_continuous did not start: " + child.error().message);
  std::string err_buffer, out_buffer;
  // The tool says "Ready...." in its log once it reads the device.
  if (!read_until(child->stderr_fd, err_buffer, [](const std::string& l) { return l.find("Ready....") != std::string::npos; },
                  std::chrono::seconds(60)))
    die("pocketsphinx_continuous never got ready");
  // Its log goes on while it listens; drained so the tool never blocks on a full pipe.
  Drain drain(child->stderr_fd);
  // Played at once after "Ready....", the phrase goes unheard: the tool hears speech only after
  // its first seconds of listening.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double cpu0 = cpu_ms(child->pid);
  auto played = Clock::now();
  if (!pulse.play(phrase.wav)) die("paplay did not start");
  Sample s;
  auto line = read_until(child->stdout_fd, out_buffer, [](const std::string& l) { return !l.empty(); }, std::chrono::seconds(30));
  auto final_at = Clock::now();
  if (!line) die("no result from pocketsphinx_continuous");
  s.text = *line;
  double wall = ms_between(played, final_at);
  s.cpu_share = (cpu_ms(child->pid) - cpu0) / wall;
  s.latency_ms = wall - (phrase.seconds - kTrailing) * 1000.0;
  pulse.wait_played();
  platform::end_process_tree(*child);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int run_bench(int runs) {
  testing::TempDir dir;
  testing::ScopedEnv env{{"XDG_DATA_HOME", (dir / "data").string()}, {"VELQUIN_SPEECH_MODELS", std::nullopt}};
  auto phrase = testing::speak(dir.path(), "phrase", kPhrase, kTrailing);
  if (!phrase) die("espeak-ng/sox: " + phrase.error().message);
  std::vector<double> ours_latency, ours_cpu, tool_latency, tool_cpu;
  for (int i = 0; i < runs; ++i) {
    Sample ours = program_run(*phrase);
    Sample tool = tool_run(*phrase);
    std::printf("run %d: program %.0f ms, %.1f%% CPU (\"%s\"); tool %.0f ms, %.1f%% CPU (\"%s\")\n", i + 1, ours.latency_ms,
                ours.cpu_share * 100, ours.text.c_str(), tool.latency_ms, tool.cpu_share * 100, tool.text.c_str());
    ours_latency.push_back(ours.latency_ms);
    ours_cpu.push_back(ours.cpu_share);
    tool_latency.push_back(tool.latency_ms);
    tool_cpu.push_back(tool.cpu_share);
  }
  double ol = median(ours_latency), tl = median(tool_latency), oc = median(ours_cpu), tc = median(tool_cpu);
  std::printf("phrase end to final text, median of %d: program %.0f ms, pocketsphinx_continuous %.0f ms, ratio %.2f\n", runs,
              ol, tl, tl > 0 ? ol / tl : 0.0);
  std::printf("CPU share while listening, median: program %.1f%%, pocketsphinx_continuous %.1f%%, ratio %.2f\n", oc * 100,
              tc * 100, tc > 0 ? oc / tc : 0.0);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run_bench(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
  } catch (const BenchFailure& e) {
    std::fprintf(stderr, "dictation bench: %s\n", e.what());
    return 1;
  }
}
