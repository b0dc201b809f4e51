/*
 * Finds and opens the microphone for dictation, through PulseAudio when a server answers and
 * through ALSA otherwise. The three public methods at the end each ask pulse_facts() afresh, so a
 * changed default device is noticed on the next call. A server that answers settles the matter,
 * even if it has no default source; ALSA is tried only when there are no facts at all. Opening
 * yields an AudioSource that owns its stream and fills each requested block with 16-bit mono
 * samples. The library tables are loaded once and live in statics, which is why the sources can
 * hold plain references to them.
 */
#include "platform/linux/speech_capture.h"

#include <alsa/asoundlib.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

#include <chrono>
#include <cstdarg>

#include "sonames.h"

namespace velquin::platform {

namespace {

// ---------------------------------------------------------------------------------------------
// The libraries, mapped on first use: the browser host starts without any sound library.

struct PulseApi {
  decltype(&::pa_mainloop_new) mainloop_new;
  decltype(&::pa_mainloop_free) mainloop_free;
  decltype(&::pa_mainloop_get_api) mainloop_get_api;
  decltype(&::pa_mainloop_prepare) mainloop_prepare;
  decltype(&::pa_mainloop_poll) mainloop_poll;
  decltype(&::pa_mainloop_dispatch) mainloop_dispatch;
  decltype(&::pa_context_new) context_new;
  decltype(&::pa_context_unref) context_unref;
  decltype(&::pa_context_connect) context_connect;
  decltype(&::pa_context_disconnect) context_disconnect;
  decltype(&::pa_context_get_state) context_get_state;
  decltype(&::pa_context_errno) context_errno;
  decltype(&::pa_context_get_server_info) context_get_server_info;
  decltype(&::pa_context_get_source_info_list) context_get_source_info_list;
  decltype(&::pa_operation_get_state) operation_get_state;
  decltype(&::pa_operation_unref) operation_unref;
  decltype(&::pa_strerror) strerror;
  decltype(&::pa_simple_new) simple_new;
  decltype(&::pa_simple_read) simple_read;
  decltype(&::pa_simple_free) simple_free;
};

Result<PulseApi> load_pulse() {
  auto lib = VQ_TRY(SharedLibrary::open(sonames::kPulse));
  // The pa_simple functions live in a library of their own, so both must load before PulseAudio is
  // used.
  auto simple = VQ_TRY(SharedLibrary::open(sonames::kPulseSimple));
  PulseApi api{};
  VQ_TRY_STATUS(lib.bind(api.mainloop_new, "pa_mainloop_new"));
  VQ_TRY_STATUS(lib.bind(api.mainloop_free, "pa_mainloop_free"));
  VQ_TRY_STATUS(lib.bind(api.mainloop_get_api, "pa_mainloop_get_api"));
  VQ_TRY_STATUS(lib.bind(api.mainloop_prepare, "pa_mainloop_prepare"));
  VQ_TRY_STATUS(lib.bind(api.mainloop_poll, "pa_mainloop_poll"));
  VQ_TRY_STATUS(lib.bind(api.mainloop_dispatch, "pa_mainloop_dispatch"));
  VQ_TRY_STATUS(lib.bind(api.context_new, "pa_context_new"));
  VQ_TRY_STATUS(lib.bind(api.context_unref, "pa_context_unref"));
  VQ_TRY_STATUS(lib.bind(api.context_connect, "pa_context_connect"));
  VQ_TRY_STATUS(lib.bind(api.context_disconnect, "pa_context_disconnect"));
  VQ_TRY_STATUS(lib.bind(api.context_get_state, "pa_context_get_state"));
  VQ_TRY_STATUS(lib.bind(api.context_errno, "pa_context_errno"));
  VQ_TRY_STATUS(lib.bind(api.context_get_server_info, "pa_context_get_server_info"));
  VQ_TRY_STATUS(lib.bind(api.context_get_source_info_list, "pa_context_get_source_info_list"));
  VQ_TRY_STATUS(lib.bind(api.operation_get_state, "pa_operation_get_state"));
  VQ_TRY_STATUS(lib.bind(api.operation_unref, "pa_operation_unref"));
  VQ_TRY_STATUS(lib.bind(api.strerror, "pa_strerror"));
  VQ_TRY_STATUS(simple.bind(api.simple_new, "pa_simple_new"));
  VQ_TRY_STATUS(simple.bind(api.simple_read, "pa_simple_read"));
  VQ_TRY_STATUS(simple.bind(api.simple_free, "pa_simple_free"));
  return api;
}

const Result<PulseApi>& pulse() {
  // A failed load is kept too: the process then stays with ALSA and does not search for the
  // library again.
  static const Result<PulseApi> api = load_pulse();
  return api;
}

struct AlsaApi {
  decltype(&::snd_pcm_open) pcm_open;
  decltype(&::snd_pcm_close) pcm_close;
  decltype(&::snd_pcm_set_params) pcm_set_params;
  decltype(&::snd_pcm_readi) pcm_readi;
  decltype(&::snd_pcm_recover) pcm_recover;
  decltype(&::snd_strerror) strerror;
  decltype(&::snd_device_name_hint) device_name_hint;
  decltype(&::snd_device_name_get_hint) device_name_get_hint;
  decltype(&::snd_device_name_free_hint) device_name_free_hint;
  decltype(&::snd_lib_error_set_handler) lib_error_set_handler;
};

// ALSA writes its complaints (a missing card, say) to standard error; here they become errors.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

Result<AlsaApi> load_alsa() {
  auto lib = VQ_TRY(SharedLibrary::open(sonames::kAlsa));
  AlsaApi api{};
  VQ_TRY_STATUS(lib.bind(api.pcm_open, "snd_pcm_open"));
  VQ_TRY_STATUS(lib.bind(api.pcm_close, "snd_pcm_close"));
  VQ_TRY_STATUS(lib.bind(api.pcm_set_params, "snd_pcm_set_params"));
  VQ_TRY_STATUS(lib.bind(api.pcm_readi, "snd_pcm_readi"));
  VQ_TRY_STATUS(lib.bind(api.pcm_recover, "snd_pcm_recover"));
  VQ_TRY_STATUS(lib.bind(api.strerror, "snd_strerror"));
  VQ_TRY_STATUS(lib.bind(api.device_name_hint, "snd_device_name_hint"));
  VQ_TRY_STATUS(lib.bind(api.device_name_get_hint, "snd_device_name_get_hint"));
  VQ_TRY_STATUS(lib.bind(api.device_name_free_hint, "snd_device_name_free_hint"));
  VQ_TRY_STATUS(lib.bind(api.lib_error_set_handler, "snd_lib_error_set_handler"));
  // The handler applies to the whole process. It is set before the table is handed out, so it is
  // in place for every ALSA call made here.
  api.lib_error_set_handler(quiet_alsa);
  return api;
}

const Result<AlsaApi>& alsa() {
  static const Result<AlsaApi> api = load_alsa();
  return api;
}

// Gives a refusal the kSpeechAccessDenied code, so callers can tell it from other device errors
// without reading the text.
Error device_error(std::string text, bool access_denied) {
  return access_denied ? Error(std::string(kSpeechAccessDenied), std::move(text)) : Error(std::move(text));
}

// ---------------------------------------------------------------------------------------------
// PulseAudio: what the server knows, asked once per call on a private main loop.

struct PulseFacts {
  std::string default_source;
  std::vector<CaptureDevice> sources;
};

// One short conversation with the server: construct, connect(), then facts() only if connect()
// returned true. The main loop has no thread of its own, so callbacks run only inside run_until,
// on the caller's thread, and need no locking.
class PulseQuery {
 public:
  explicit PulseQuery(const PulseApi& api) : api_(api), loop_(api.mainloop_new()) {
    if (loop_) context_ = api.context_new(api.mainloop_get_api(loop_), "Velquin Desktop");
  }
  ~PulseQuery() {
    // The context uses the loop's API, so it must go before the loop does.
    if (context_) {
      api_.context_disconnect(context_);
      api_.context_unref(context_);
    }
    if (loop_) api_.mainloop_free(loop_);
  }
  PulseQuery(const PulseQuery&) = delete;
  PulseQuery& operator=(const PulseQuery&) = delete;

  // False when no server answers; a server is never started for us.
  bool connect() {
    if (!context_ || api_.context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    return run_until([&] {
      auto state = api_.context_get_state(context_);
      // Waiting for READY alone would use up the full time limit after a refusal, so a failed or
      // terminated state ends the wait too. The state is then read again to tell the two apart.
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    }) && api_.context_get_state(context_) == PA_CONTEXT_READY;
  }

  Result<PulseFacts> facts() {
    PulseFacts facts;
    // The callbacks write into the local facts through the pointer, so each request is waited for
    // before the next step.
    VQ_TRY_STATUS(wait(api_.context_get_server_info(context_, on_server, &facts)));
    VQ_TRY_STATUS(wait(api_.context_get_source_info_list(context_, on_source, &facts)));
    return facts;
  }

 private:
  static void on_server(pa_context*, const pa_server_info* info, void* data) {
    // The server's strings are valid only during the callback, so they are copied.
    if (info && info->default_source_name) static_cast<PulseFacts*>(data)->default_source = info->default_source_name;
  }
  static void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    // Called once for each source and once more with eol set and no source, to mark the end of the
    // list.
    if (eol || !info || !info->name) return;
    static_cast<PulseFacts*>(data)->sources.push_back({info->name, info->description ? info->description : ""});
  }

  Status wait(pa_operation* op) {
    if (!op) return fail(pulse_text());
    // Any state but RUNNING ends the wait, so a cancelled operation counts as finished as well.
    // The reference is released whether or not the wait succeeded.
    bool done = run_until([&] { return api_.operation_get_state(op) != PA_OPERATION_RUNNING; });
    api_.operation_unref(op);
    if (!done) return fail(std::string("the sound server did not answer"));
    return {};
  }

  // Runs the loop until `done` holds, for at most a few seconds (a hung server must not hang us).
  template <class Done>
  bool run_until(const Done& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The timeout is in microseconds: poll returns after at most 100 ms even when the server is
      // silent, so the deadline of 5 seconds is looked at regularly. Without it a silent server
      // would block here.
      if (api_.mainloop_prepare(loop_, 100000) < 0 || api_.mainloop_poll(loop_) < 0 ||
          api_.mainloop_dispatch(loop_) < 0)
        return false;
    }
    return true;
  }

  std::string pulse_text() const { return api_.strerror(api_.context_errno(context_)); }

  const PulseApi& api_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// The server's facts; none when no server answers.
std::optional<PulseFacts> pulse_facts() {
  // A missing library, a silent server and a failed query all give nullopt, which sends the
  // callers on to ALSA.
  if (!pulse()) return std::nullopt;
  PulseQuery query(*pulse());
  if (!query.connect()) return std::nullopt;
  auto facts = query.facts();
  if (!facts) return std::nullopt;
  return *facts;
}

class PulseSource final : public AudioSource {
 public:
  PulseSource(const PulseApi& api, pa_simple* stream) : api_(api), stream_(stream) {}
  ~PulseSource() override { api_.simple_free(stream_); }
  Status read(std::span<std::int16_t> samples) override {
    int error = 0;
    // The size is in bytes, not samples. The call blocks until the whole block is filled, so no
    // loop is needed here, unlike in AlsaSource.
    if (api_.simple_read(stream_, samples.data(), samples.size_bytes(), &error) < 0)
      return fail(device_error(api_.strerror(error), error == PA_ERR_ACCESS));
    return {};
  }

 private:
  const PulseApi& api_;
  pa_simple* stream_;
};

Result<std::unique_ptr<AudioSource>> open_pulse(const std::string& source) {
  // Dereferenced without a check: the caller gets here only after pulse_facts() returned facts,
  // which requires the library to be loaded.
  const PulseApi& api = *pulse();
  // In the buffer attributes below, -1 leaves a field to the server; only the last one, the
  // fragment size for recording, is set. It is in bytes: a tenth of a second of samples times 2
  // bytes each, so a rate of 16000 would give 3200.
  pa_sample_spec spec{PA_SAMPLE_S16LE, kSpeechSampleRate, 1};
  // Fragments of 100 ms keep a stop prompt and the partial results flowing.
  pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                      static_cast<std::uint32_t>(-1), kSpeechSampleRate / 10 * 2};
  int error = 0;
  pa_simple* stream = api.simple_new(nullptr, "Velquin Desktop", PA_STREAM_RECORD, source.c_str(), "dictation", &spec,
                                     nullptr, &attr, &error);
  if (!stream) return fail(device_error(api.strerror(error), error == PA_ERR_ACCESS));
  return std::unique_ptr<AudioSource>(std::make_unique<PulseSource>(api, stream));
}

// ---------------------------------------------------------------------------------------------
// ALSA: the "default" device, which on a desktop is itself routed to the sound server.

constexpr const char* kAlsaDefault = "default";

class AlsaSource final : public AudioSource {
 public:
  AlsaSource(const AlsaApi& api, snd_pcm_t* pcm) : api_(api), pcm_(pcm) {}
  ~AlsaSource() override { api_.pcm_close(pcm_); }
  Status read(std::span<std::int16_t> samples) override {
    std::size_t got = 0;
    while (got < samples.size()) {
      // Counts are in frames, which equal samples because the stream is mono. A read may fall
      // short: if 600 of 1600 arrive, the next call asks for 1000 at offset 600.
      auto n = api_.pcm_readi(pcm_, samples.data() + got, samples.size() - got);
      // After an overrun or a suspend, pcm_recover prepares the stream again and returns 0, so got
      // stays as it is and the loop reads on. An error it cannot handle comes back negative and
      // ends the read. The 1 keeps it from printing.
      if (n < 0) n = api_.pcm_recover(pcm_, static_cast<int>(n), 1);
      if (n < 0) return fail(device_error(api_.strerror(static_cast<int>(n)), n == -EACCES || n == -EPERM));
      got += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  const AlsaApi& api_;
  snd_pcm_t* pcm_;
};

// The caller owns the returned handle and must close it or give it to an AlsaSource. mode is 0 for
// blocking use or SND_PCM_NONBLOCK.
Result<snd_pcm_t*> open_alsa_pcm(int mode) {
  if (!alsa()) return fail(alsa().error());
  snd_pcm_t* pcm = nullptr;
  int rc = alsa()->pcm_open(&pcm, kAlsaDefault, SND_PCM_STREAM_CAPTURE, mode);
  if (rc < 0) return fail(device_error(alsa()->strerror(rc), rc == -EACCES || rc == -EPERM));
  return pcm;
}

std::string alsa_label(const char* name) {
  void** hints = nullptr;
  std::string label;
  // -1 asks for the hints of all cards. An empty label is the answer both here and when no hint
  // has the name.
  if (alsa()->device_name_hint(-1, "pcm", &hints) < 0 || !hints) return label;
  for (void** h = hints; *h && label.empty(); ++h) {
    char* hint_name = alsa()->device_name_get_hint(*h, "NAME");
    if (hint_name && std::string_view(hint_name) == name) {
      if (char* desc = alsa()->device_name_get_hint(*h, "DESC")) {
        label = desc;
        // ALSA descriptions can run over several lines; the label must fit on one.
        std::replace(label.begin(), label.end(), '\n', ' ');
        std::free(desc);
      }
    }
    // Each hint string is allocated for the caller and must be freed, on a match or not; free
    // accepts null when a hint has no name.
    std::free(hint_name);
  }
  alsa()->device_name_free_hint(hints);
  return label;
}

// Whether ALSA's default capture device can be opened at all.
bool alsa_default_present() {
  // Non-blocking, so a device in use by another program gives an error at once and does not hold
  // up the check.
  auto pcm = open_alsa_pcm(SND_PCM_NONBLOCK);
  if (!pcm) return false;
  alsa()->pcm_close(*pcm);
  return true;
}

}  // namespace

Result<std::optional<std::string>> default_capture_id_now() {
  if (auto facts = pulse_facts()) {
    // An empty optional means that there is no capture device. ALSA is not asked here, as the
    // server has already answered.
    if (facts->default_source.empty()) return std::optional<std::string>();
    return std::optional<std::string>(facts->default_source);
  }
  if (!alsa_default_present()) return std::optional<std::string>();
  return std::optional<std::string>(kAlsaDefault);
}

Result<std::vector<CaptureDevice>> capture_devices_now() {
  if (auto facts = pulse_facts()) return facts->sources;
  if (!alsa_default_present()) return std::vector<CaptureDevice>{};
  // The id is the same "default" that default_capture_id_now() returns without a server, so a
  // caller can find the default device in this list.
  return std::vector<CaptureDevice>{{kAlsaDefault, alsa_label(kAlsaDefault)}};
}

Result<std::unique_ptr<AudioSource>> open_default_capture() {
  if (auto facts = pulse_facts()) {
    if (facts->default_source.empty()) return fail(std::string("the sound server has no capture device"));
    return open_pulse(facts->default_source);
  }
  // Mode 0 opens the device for blocking reads, which AlsaSource::read relies on to wait for
  // samples.
  snd_pcm_t* pcm = VQ_TRY(open_alsa_pcm(0));
  // 1: let ALSA convert rate and channels; half a second of latency is plenty for dictation.
  int rc = alsa()->pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kSpeechSampleRate, 1,
                                  500000);
  if (rc < 0) {
    // No AlsaSource owns the handle yet, so it must be closed by hand here.
    alsa()->pcm_close(pcm);
    return fail(alsa()->strerror(rc));
  }
  return std::unique_ptr<AudioSource>(std::make_unique<AlsaSource>(*alsa(), pcm));
}

}  // namespace velquin::platform
