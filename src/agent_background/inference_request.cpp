/*
 * Turns the kernel's model request into one HTTP POST and refuses it unless provider, address and
 * path all check out. ProviderBindings keeps the provider and address combinations seen in
 * commands. prepare_inference_request checks a payload against the provider table, the path list
 * and, before a key is attached, those noted bindings. Its result goes to
 * build_inference_http_request, which lays out the request and checks nothing again. Both sides
 * trim trailing slashes in the same way, since addresses are compared as plain text.
 */
#include <algorithm>

#include "agent_background/agent_background.h"
#include "url/url.h"

namespace velquin::agent_background {

namespace {

// plain_http lets the source address use http, still subject to the local network check; key makes
// the request look up a stored key under the provider's name. A provider with key false is sent
// without an Authorization header.
struct Provider {
  std::string_view name;
  bool plain_http;
  bool key;
};
constexpr Provider kProviders[] = {
    {"quorvanta", true, false}, {"ollama", true, false}, {"lmstudio", true, false}, {"api", true, true},
    {"duvod", false, true},     {"timeweb", false, true}, {"gigachat", false, true},
};

constexpr std::string_view kPaths[] = {"/api/chat", "/responses", "/v1/responses", "/chat/completions",
                                       "/v1/chat/completions"};
constexpr std::string_view kGigaScopes[] = {"GIGACHAT_API_PERS", "GIGACHAT_API_CORP", "GIGACHAT_API_B2B"};
constexpr std::string_view kRunHeaders[] = {"x-velquin-run-id", "x-velquin-budgeted", "x-velquin-attempt-id"};
constexpr std::size_t kMaxBindings = 256;

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> nonempty_text(const Json* v) {
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The source address of a binding: `modelSourceUrl` when it is a text, else the base address.
std::string source_of(const Json& binding, const std::string& base) {
  const Json* s = member(binding, "modelSourceUrl");
  return without_trailing_slashes(s && s->is_string() ? s->get<std::string>() : base);
}

// Plain http carries the key and the conversation in the clear: only within this machine or its
// private network.
Status check_plain_http_host(const url::Url& u, const NativeSettings& settings) {
  if (!agent_tools::local_network_addresses(u, settings.resolve)) return fail(native_error("native_endpoint_changed"));
  return {};
}

}  // namespace

// Records the binding a command carries, in the trimmed form that prepare_inference_request later
// looks up. A command without a provider or a base address is passed over silently.
void ProviderBindings::note_command(const Json& command) {
  const Json* request = member(command, "request");
  const Json* binding = request ? member(*request, "binding") : nullptr;
  if (!binding || !binding->is_object()) return;
  auto provider = nonempty_text(member(*binding, "provider"));
  auto base = nonempty_text(member(*binding, "baseUrl"));
  if (!provider || !base) return;
  std::string trimmed = without_trailing_slashes(*base);
  note(*provider, trimmed, source_of(*binding, trimmed));
}

void ProviderBindings::note(std::string provider, std::string base_url, std::string source_url) {
  Entry e{std::move(provider), std::move(base_url), std::move(source_url)};
  std::lock_guard lk(mu_);
  // A repeat keeps its old place, so entries leave in the order they were first noted: the 257th
  // distinct binding pushes out the first, and a keyed request for that one fails until it is
  // noted again.
  if (std::find(entries_.begin(), entries_.end(), e) != entries_.end()) return;
  entries_.push_back(std::move(e));
  if (entries_.size() > kMaxBindings) entries_.pop_front();
}

bool ProviderBindings::known(std::string_view provider, std::string_view base_url, std::string_view source_url) const {
  std::lock_guard lk(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.provider == provider && e.base_url == base_url && e.source_url == source_url;
  });
}

// The result views kPaths, not the argument, so it stays valid after the caller's text is gone.
std::optional<std::string_view> match_inference_path(std::string_view remainder) {
  for (auto path : kPaths)
    if (path.size() == remainder.size() && path == remainder) return path;
  return std::nullopt;
}

// Takes the first path segment that equals a known scope as a whole. An address that does not
// parse, or that has no such segment, gives nothing, and the caller picks the default.
std::optional<std::string> gigachat_scope_for_binding(std::string_view address) {
  auto u = url::parse(address);
  if (!u || u->opaque_path) return std::nullopt;
  for (const auto& segment : u->segments)
    for (auto scope : kGigaScopes)
      if (segment == scope) return std::string(scope);
  return std::nullopt;
}

Result<InferenceRequest> prepare_inference_request(const Json& payload, const NativeEnvironment& env) {
  const Error invalid = native_error("native_invalid_request");
  const Error changed = native_error("native_endpoint_changed");
  const Json* b = member(payload, "binding");
  // A missing binding becomes a null value, on which member finds nothing, so it ends as
  // native_invalid_request like an empty one.
  const Json binding = b ? *b : Json();
  auto provider_name = nonempty_text(member(binding, "provider"));
  if (!provider_name) return fail(invalid);
  const Provider* provider = nullptr;
  for (const auto& p : kProviders)
    if (p.name == *provider_name) provider = &p;
  if (!provider) return fail(native_error("unsupported_provider"));

  auto base_text = nonempty_text(member(binding, "baseUrl"));
  if (!base_text) return fail(invalid);
  std::string base = without_trailing_slashes(*base_text);
  auto target_url = nonempty_text(member(payload, "url"));
  if (!target_url) return fail(invalid);
  // The prefix alone is not enough: what follows the base must be one whole known path. With base
  // B/v1, the url B/v1/responses leaves /responses and passes, while B/v10/responses leaves
  // 0/responses and is refused.
  if (!target_url->starts_with(base)) return fail(changed);
  auto path = match_inference_path(std::string_view(*target_url).substr(base.size()));
  if (!path) return fail(changed);

  // The payload's url serves only to pick the path; the request is addressed from this source,
  // which may differ from the base.
  std::string source = source_of(binding, base);
  auto parsed = url::parse(source);
  // The path is later appended to this address as text, so a query or fragment would swallow it.
  if (!parsed || !parsed->username.empty() || !parsed->password.empty() || parsed->query || parsed->fragment)
    return fail(changed);
  if (parsed->scheme != "https") {
    if (parsed->scheme != "http" || !provider->plain_http) return fail(changed);
    VQ_TRY_STATUS(check_plain_http_host(*parsed, env.settings));
  }

  InferenceRequest out;
  if (provider->key) {
    if (!env.provider_key) return fail(native_error("provider_credentials_missing"));
    auto key = env.provider_key("modelProviders." + std::string(provider->name) + ".apiKey");
    if (!key) {
      // An error without a code passes on its message; one with a code is reduced to
      // provider_credentials_missing.
      if (key.error().code.empty()) return fail(Error(key.error().message));
      return fail(native_error("provider_credentials_missing"));
    }
    // A lookup that succeeds with no key, or an empty one, is not an error: the credential stays
    // empty and the bindings are not consulted.
    if (*key && !(*key)->empty()) {
      // The kernel names the endpoint; the key goes only where the front end itself pointed a run.
      if (!env.bindings || !env.bindings->known(provider->name, base, source)) return fail(changed);
      out.credential = std::move(**key);
    }
  }

  if (provider->name == "gigachat") {
    // The scope is read from the base address, while the proxy is asked for by source; the address
    // it returns then takes the source's place in the target.
    std::string scope = gigachat_scope_for_binding(base).value_or("GIGACHAT_API_PERS");
    if (!env.giga_proxy) return fail(Error(not_built_text("GigaChat proxy")));
    auto proxy = env.giga_proxy(source, scope);
    if (!proxy) return fail(Error(proxy.error().message));
    out.target = *proxy + std::string(*path);
  } else {
    out.target = source + std::string(*path);
  }

  auto body = nonempty_text(member(payload, "body"));
  if (!body) return fail(invalid);
  // A body of exactly max_request_body bytes still passes.
  if (body->size() > env.settings.max_request_body) return fail(native_error("native_input_limit"));
  out.body = std::move(*body);

  const Json* headers = member(payload, "headers");
  if (provider->name == "gigachat" && headers && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      // Names must match kRunHeaders exactly, in lower case. An unlisted name, a value that is not
      // text or one that is too long is skipped, and the request still goes out.
      if (std::find(std::begin(kRunHeaders), std::end(kRunHeaders), name) == std::end(kRunHeaders)) continue;
      if (!value.is_string() || value.get_ref<const std::string&>().size() > kMaxRunHeader) continue;
      out.run_headers.push_back({name, value.get<std::string>()});
    }
  }
  return out;
}

HttpRequest build_inference_http_request(const InferenceRequest& request) {
  HttpRequest r;
  r.method = "POST";
  r.url = request.target;
  // A redirect could take the conversation to an address that prepare_inference_request never
  // checked.
  r.follow_redirects = false;
  r.headers.push_back({"Content-Type", "application/json"});
  if (!request.credential.empty()) r.headers.push_back({"Authorization", "Bearer " + request.credential});
  for (const auto& h : request.run_headers) r.headers.push_back(h);
  r.body = request.body;
  return r;
}

}  // namespace velquin::agent_background
