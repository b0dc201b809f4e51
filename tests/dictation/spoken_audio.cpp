/*
 * Makes the audio for the recognizer tests and a private sound server to play it through. Text
 * goes to espeak-ng, whose WAV is converted by sox twice, once for a player and once as bare
 * samples. The server class writes a start script, points the PulseAudio environment at its own
 * folder, starts the daemon and polls its socket; playing then starts paplay, one player at a
 * time.
 */
#include "dictation/spoken_audio.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace velquin::testing {

namespace {

// The program's standard output is discarded; a failed start and a non-zero exit both come back as
// an error.
Status run(std::string program, std::vector<std::string> args) {
  platform::SpawnSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.out = platform::Stdio::Null;
  auto child = VQ_TRY(platform::spawn_process(spec));
  int rc = platform::wait_child(child);
  if (rc != 0) return fail(fmt::format("{} exited with {}", spec.program, rc));
  return {};
}

bool socket_answers(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path and keeps the terminating zero.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<SpokenPhrase> speak(const fs::path& dir, std::string_view name, std::string_view text, double trailing_s) {
  SpokenPhrase phrase{dir / fmt::format("{}.wav", name), dir / fmt::format("{}.raw", name), 0};
  fs::path voice = dir / fmt::format("{}-voice.wav", name);
  VQ_TRY_STATUS(run("espeak-ng", {"-v", "en-us", "-s", "150", "-w", voice.string(), std::string(text)}));
  const std::vector<std::string> format = {"-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer"};
  auto convert = [&](const fs::path& out, std::vector<std::string> type) {
    // sox reads its arguments by position: input, options for the output format, output file, then
    // effects, so the type must come before the output name.
    std::vector<std::string> args{voice.string()};
    args.insert(args.end(), format.begin(), format.end());
    args.insert(args.end(), type.begin(), type.end());
    args.push_back(out.string());
    args.insert(args.end(), {"pad", "0.5", fmt::format("{}", trailing_s)});
    return run("sox", args);
  };
  VQ_TRY_STATUS(convert(phrase.wav, {}));
  VQ_TRY_STATUS(convert(phrase.raw, {"-t", "raw"}));
  // Raw samples have no header, so the size gives the length: 64000 bytes / (16000 samples * 2
  // bytes) = 2 s.
  phrase.seconds = static_cast<double>(fs::file_size(phrase.raw)) / (16000 * 2);
  return phrase;
}

PulseServer::PulseServer(bool with_source) {
  fs::path socket = dir_ / "native";
  std::ofstream(dir_ / "default.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string()
                                     << "\n"
                                     << (with_source ? "load-module module-null-sink sink_name=speaker "
                                                       "sink_properties=device.description=Test-Speaker\n"
                                                       "set-default-source speaker.monitor\n"
                                                     : "");
  // Set before the spawn, so that the daemon and later clients inherit the same folders.
  env_.emplace(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
      {"PULSE_SERVER", "unix:" + socket.string()},
      {"PULSE_RUNTIME_PATH", (dir_ / "run").string()},
      {"PULSE_STATE_PATH", (dir_ / "state").string()},
      {"PULSE_COOKIE", (dir_ / "cookie").string()}});
  platform::SpawnSpec spec;
  spec.program = "pulseaudio";
  spec.args = {"-n", "-F", (dir_ / "default.pa").string(), "--daemonize=no", "--exit-idle-time=-1",
               "--use-pid-file=false", "--disallow-module-loading", "--log-target=file:" + (dir_ / "log").string()};
  auto child = platform::spawn_process(spec);
  // running_ stays false, which the tests assert on before they go on.
  if (!child) return;
  server_ = *child;
  // The daemon needs time before it accepts connections, so connecting is retried for up to 20 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!socket_answers(socket) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  running_ = socket_answers(socket);
}

PulseServer::~PulseServer() {
  // The player is a client of the server, so it ends first.
  if (player_) platform::end_process_tree(*player_);
  if (server_.pid > 0) platform::end_process_tree(server_);
}

Status PulseServer::play(const fs::path& wav) {
  // Waits for the previous player first, since player_ holds just one child.
  wait_played();
  platform::SpawnSpec spec;
  spec.program = "paplay";
  spec.args = {wav.string()};
  player_ = VQ_TRY(platform::spawn_process(spec));
  return {};
}

void PulseServer::wait_played() {
  if (!player_) return;
  platform::wait_child(*player_);
  // Resetting makes a second wait return at once and leaves the destructor nothing to end.
  player_.reset();
}

}  // namespace velquin::testing
