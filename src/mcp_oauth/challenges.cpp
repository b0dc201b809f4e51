// The challenges of MCP requests a server refused, kept until the server's next sign-in: a server
// that takes `initialize` without a token answers the sign-in's own probe, so only the refused
// request says where its metadata is and which scope it wants.
#include "mcp_oauth/internal.h"

namespace velquin::mcp_oauth {

namespace {

std::vector<std::string> scope_words(std::string_view scope) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < scope.size()) {
    auto end = scope.find(' ', at);
    if (end == std::string_view::npos) end = scope.size();
    if (end > at) words.emplace_back(scope.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::optional<std::string> held_scope(McpOAuthTokenHolder& holder) {
  auto auth = holder.auth.lock();
  if (auth.poisoned() || !*auth) return std::nullopt;
  return (*auth)->scope;
}

}  // namespace

void mcp_oauth_note_challenge(McpOAuthState& state, std::string_view url, ChallengeParams challenge) {
  auto normalized = mcp_oauth_normalize_server_url(url);
  if (!normalized) return;
  auto noted = state.challenges.lock();
  if (!noted.poisoned()) (*noted)[mcp_oauth_record_key(kTokenPrefix, *normalized)] = std::move(challenge);
}

std::optional<ChallengeParams> noted_challenge(McpOAuthState& state, const std::string& key) {
  auto noted = state.challenges.lock();
  if (noted.poisoned()) return std::nullopt;
  auto it = noted->find(key);
  if (it == noted->end()) return std::nullopt;
  return it->second;
}

void forget_challenge(McpOAuthState& state, const std::string& key) {
  auto noted = state.challenges.lock();
  if (!noted.poisoned()) noted->erase(key);
}

Error mcp_oauth_scope_refused(McpOAuthState& state, McpOAuthTokenHolder& holder, std::string_view url,
                              ChallengeParams challenge) {
  auto wanted = scope_words(challenge["scope"]);
  if (wanted.empty()) return Error{"MCP OAuth: сервису не хватает прав входа, но он не назвал, каких"};
  // The new sign-in keeps what the held one could do: the token replaces the held one for every request.
  auto scope = scope_words(held_scope(holder).value_or(""));
  bool covered = true;
  for (const auto& word : wanted) {
    if (std::find(scope.begin(), scope.end(), word) != scope.end()) continue;
    covered = false;
    scope.push_back(word);
  }
  // The server refuses a scope the sign-in already holds: another sign-in would ask for it again
  // and be refused again.
  if (covered)
    return Error{fmt::format("MCP OAuth: сервис отказал, хотя вход уже даёт права «{}»: новый вход не поможет",
                             challenge["scope"])};
  challenge["scope"] = joined(scope);
  std::string text = fmt::format("{} с правами «{}»", kSignInNeeded, challenge["scope"]);
  mcp_oauth_note_challenge(state, url, std::move(challenge));
  return Error{std::move(text)};
}

}  // namespace velquin::mcp_oauth
