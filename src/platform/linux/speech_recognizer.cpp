/*
 * Offline speech recognition for Linux: sound from the default capture device is decoded by
 * pocketsphinx with a model found on disk. A recognizer is made for one language, compile() builds
 * its decoder, and start() opens the device and hands it to a worker thread. That thread feeds the
 * decoder in 100 ms chunks and calls the caller's handlers itself, so results and the closing
 * status do not arrive on the thread that called start(). close() stops the worker before it frees
 * the decoder.
 */
#include <pocketsphinx.h>

#include <atomic>
#include <thread>

#include "platform/linux/speech_capture.h"
#include "sonames.h"

namespace velquin::platform {

namespace {

// pocketsphinx (with sphinxbase) is mapped when the first recognizer is made.
struct SphinxApi {
  decltype(&::ps_args) args;
  decltype(&::ps_init) init;
  decltype(&::ps_free) free;
  decltype(&::ps_start_utt) start_utt;
  decltype(&::ps_process_raw) process_raw;
  decltype(&::ps_end_utt) end_utt;
  decltype(&::ps_get_hyp) get_hyp;
  decltype(&::ps_get_in_speech) get_in_speech;
  decltype(&::cmd_ln_parse_r) parse_config;
  decltype(&::cmd_ln_free_r) free_config;
};

Result<SphinxApi> load_sphinx() {
  auto base = VQ_TRY(SharedLibrary::open(sonames::kSphinxBase));
  auto lib = VQ_TRY(SharedLibrary::open(sonames::kPocketSphinx));
  SphinxApi api{};
  VQ_TRY_STATUS(lib.bind(api.args, "ps_args"));
  VQ_TRY_STATUS(lib.bind(api.init, "ps_init"));
  VQ_TRY_STATUS(lib.bind(api.free, "ps_free"));
  VQ_TRY_STATUS(lib.bind(api.start_utt, "ps_start_utt"));
  VQ_TRY_STATUS(lib.bind(api.process_raw, "ps_process_raw"));
  VQ_TRY_STATUS(lib.bind(api.end_utt, "ps_end_utt"));
  VQ_TRY_STATUS(lib.bind(api.get_hyp, "ps_get_hyp"));
  VQ_TRY_STATUS(lib.bind(api.get_in_speech, "ps_get_in_speech"));
  VQ_TRY_STATUS(base.bind(api.parse_config, "cmd_ln_parse_r"));
  VQ_TRY_STATUS(base.bind(api.free_config, "cmd_ln_free_r"));
  return api;
}

// The load runs once, on the first call from compile(), and its outcome is kept: a failure is
// handed to later calls without another try.
const Result<SphinxApi>& sphinx() {
  static const Result<SphinxApi> api = load_sphinx();
  return api;
}

// ---------------------------------------------------------------------------------------------
// Models: <root>/<tag>/ holds the acoustic model folder <tag>/, a language model <tag>.lm.bin and
// a pronunciation dictionary (*.dict), as Debian's pocketsphinx-<lang> packages lay them out.

struct SpeechModel {
  std::string tag;  // "en-us"
  fs::path acoustic;
  fs::path language_model;
  fs::path dictionary;
};

fs::path model_root() {
  if (const char* dir = std::getenv("VELQUIN_SPEECH_MODELS"); dir && *dir) return dir;
  return "/usr/share/pocketsphinx/model";
}

// A folder counts as a model only when all three parts are there. For en-us these are en-us/mdef,
// en-us.lm.bin and a .dict file, looked up inside the folder named en-us.
std::optional<SpeechModel> read_model(const fs::path& dir) {
  std::string tag = dir.filename().string();
  SpeechModel model{tag, dir / tag, dir / (tag + ".lm.bin"), {}};
  std::error_code ec;
  if (!fs::is_regular_file(model.acoustic / "mdef", ec) || !fs::is_regular_file(model.language_model, ec))
    return std::nullopt;
  // Folder order is not fixed, so the first dictionary is taken for now and the cmudict one for
  // this tag, if met later, replaces it; once that one is held, no other can.
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().extension() == ".dict" && (model.dictionary.empty() || entry.path().stem() == "cmudict-" + tag))
      model.dictionary = entry.path();
  if (model.dictionary.empty()) return std::nullopt;
  return model;
}

std::vector<SpeechModel> installed_models() {
  std::vector<SpeechModel> models;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(model_root(), ec))
    if (entry.is_directory(ec))
      if (auto model = read_model(entry.path())) models.push_back(std::move(*model));
  std::sort(models.begin(), models.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
  return models;
}

// "en-us" → "en-US": the form language tags are usually written in.
std::string display_tag(std::string_view tag) {
  std::string out(tag);
  auto dash = out.find('-');
  if (dash != std::string::npos)
    for (std::size_t i = dash + 1; i < out.size(); ++i) out[i] = static_cast<char>(std::toupper(out[i]));
  return out;
}

// The model for a language tag: the same tag, else one of the same language ("en-GB" → "en-us").
std::optional<SpeechModel> model_for(std::string_view language) {
  std::string wanted = to_lower_ascii(language);
  std::string primary = wanted.substr(0, wanted.find('-'));
  std::optional<SpeechModel> same_language;
  for (auto& model : installed_models()) {
    if (model.tag == wanted) return model;
    // Only a fallback: the loop goes on, as an exact match may still follow. The list is sorted by
    // tag, so with en-in and en-us installed, en-GB gets en-in.
    if (!same_language && model.tag.substr(0, model.tag.find('-')) == primary) same_language = model;
  }
  return same_language;
}

// ---------------------------------------------------------------------------------------------
// The recognizer: one decoder, and while a session runs one thread that reads the device and
// feeds the decoder.

constexpr std::size_t kChunkSamples = kSpeechSampleRate / 10;  // 100 ms
constexpr int kPartialEveryChunks = 2;

class SphinxRecognizer final : public SpeechRecognizer {
 public:
  explicit SphinxRecognizer(std::optional<SpeechModel> model) : model_(std::move(model)) {}
  ~SphinxRecognizer() override { close(); }

  Result<RecognitionStatus> compile() override {
    // create_recognizer() makes a recognizer even when no model fits the language; the caller
    // learns of it here.
    if (!model_) return RecognitionStatus::TopicLanguageNotSupported;
    if (decoder_) return RecognitionStatus::Success;
    if (!sphinx()) return fail(sphinx().error());
    const SphinxApi& api = *sphinx();
    // argv only points into these strings, so they must live until the parse is done.
    std::string hmm = model_->acoustic.string(), lm = model_->language_model.string(),
                dict = model_->dictionary.string();
    // The decoder's own log goes nowhere: the bridge log says what the user needs.
    const char* argv[] = {"-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(), "-logfn", "/dev/null"};
    cmd_ln_t* config = api.parse_config(nullptr, api.args(), 8, const_cast<char**>(argv), 1);
    if (!config) return RecognitionStatus::GrammarCompilationFailure;
    decoder_ = api.init(config);
    api.free_config(config);  // the decoder holds its own reference
    return decoder_ ? RecognitionStatus::Success : RecognitionStatus::GrammarCompilationFailure;
  }

  void set_silence_timeout(std::chrono::milliseconds timeout) override { silence_timeout_ = timeout; }

  Status start(RecognitionHandlers handlers) override {
    if (!decoder_) return fail(std::string("the recognizer is not compiled"));
    // A thread that has finished stays joinable until it is joined, so after a session that ended
    // by itself stop() is needed before the next start().
    if (worker_.joinable()) return fail(std::string("the recognizer is already listening"));
    auto source = VQ_TRY(open_default_capture());
    if (sphinx()->start_utt(decoder_) < 0) return fail(std::string("the decoder cannot start"));
    stopping_ = false;
    worker_ = std::thread([this, source = std::move(source), handlers = std::move(handlers)]() mutable {
      pthread_setname_np(pthread_self(), "velquin-speech");
      listen(*source, handlers);
    });
    return {};
  }

  Status stop() override {
    stopping_ = true;
    // A handler may call stop() on the worker, which cannot join itself; then only the flag is
    // set, and listen() ends at its next check.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
    return {};
  }

  void close() override {
    (void)stop();
    // A decoder exists only if the libraries loaded, so sphinx() holds a value here. Clearing the
    // pointer keeps a second close(), such as the destructor's, from freeing it again.
    if (decoder_) sphinx()->free(decoder_);
    decoder_ = nullptr;
  }

 private:
  std::string hypothesis() const {
    const char* text = sphinx()->get_hyp(decoder_, nullptr);
    return text ? text : "";
  }

  // Ends the phrase in progress and hands its text over as a result.
  void finish_phrase(const RecognitionHandlers& handlers) {
    // The utterance is ended before the text is read, so that the text is the final one. The
    // result handler is called even when it is empty.
    sphinx()->end_utt(decoder_);
    if (handlers.result) handlers.result(RecognitionStatus::Success, hypothesis());
  }

  void listen(AudioSource& source, const RecognitionHandlers& handlers) {
    const SphinxApi& api = *sphinx();
    std::vector<std::int16_t> chunk(kChunkSamples);
    bool in_phrase = false;
    int chunks_since_partial = 0;
    std::string last_partial;
    std::uint64_t silent_ms = 0;
    RecognitionStatus ended = RecognitionStatus::Success;
    while (!stopping_) {
      if (!source.read(chunk)) {
        ended = RecognitionStatus::MicrophoneUnavailable;
        break;
      }
      // The two zeros tell the decoder to search at once and that this chunk is not the whole
      // utterance.
      api.process_raw(decoder_, chunk.data(), chunk.size(), 0, 0);
      bool speech = api.get_in_speech(decoder_) != 0;
      if (speech) {
        in_phrase = true;
        silent_ms = 0;
        if (++chunks_since_partial >= kPartialEveryChunks) {
          chunks_since_partial = 0;
          std::string now = hypothesis();
          if (now != last_partial && handlers.hypothesis) handlers.hypothesis(now);
          last_partial = std::move(now);
        }
        continue;
      }
      if (in_phrase) {
        finish_phrase(handlers);
        // Opened only after the result was read, and before the next chunk is fed, which needs an
        // open utterance.
        api.start_utt(decoder_);
        in_phrase = false;
        // Otherwise a new phrase that opens with the same words would not be reported.
        last_partial.clear();
      }
      // Time is counted in audio, so a device that delivers faster than real time times out alike.
      silent_ms += kChunkSamples * 1000 / kSpeechSampleRate;
      // One silent chunk adds 1600 * 1000 / 16000 = 100 ms, so the default of ten minutes is
      // reached after 6000 silent chunks in a row; speech starts the count anew.
      if (silent_ms >= static_cast<std::uint64_t>(silence_timeout_.count())) {
        ended = RecognitionStatus::TimeoutExceeded;
        break;
      }
    }
    // Whatever ended the loop, the open utterance is closed so that a later start() can begin one.
    // A phrase cut off by stop() or a read error still yields its result.
    if (in_phrase) finish_phrase(handlers);
    else api.end_utt(decoder_);
    if (handlers.completed) handlers.completed(ended);
  }

  std::optional<SpeechModel> model_;
  ps_decoder_t* decoder_ = nullptr;
  std::chrono::milliseconds silence_timeout_{std::chrono::minutes(10)};
  // Set by stop() and read by the worker between chunks, so a stop waits for the read in progress.
  std::atomic<bool> stopping_{false};
  std::thread worker_;
};

class SystemSpeech final : public SpeechPlatform {
 public:
  Result<std::optional<std::string>> default_capture_id() override { return default_capture_id_now(); }
  Result<std::vector<CaptureDevice>> capture_devices() override { return capture_devices_now(); }
  Result<std::vector<std::string>> supported_languages() override {
    std::vector<std::string> tags;
    for (const auto& model : installed_models()) tags.push_back(display_tag(model.tag));
    return tags;
  }
  Result<std::unique_ptr<SpeechRecognizer>> create_recognizer(std::string_view language) override {
    return std::unique_ptr<SpeechRecognizer>(std::make_unique<SphinxRecognizer>(model_for(language)));
  }
};

}  // namespace

std::shared_ptr<SpeechPlatform> make_system_speech_platform() { return std::make_shared<SystemSpeech>(); }

}  // namespace velquin::platform
