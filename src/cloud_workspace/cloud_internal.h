// Shared inside the cloud workspace folder only.
#pragma once

#include "cloud_workspace/cloud_workspace.h"
#include "lib/account/account.h"
#include "url/url.h"

namespace velquin::cloud_workspace {

// ---- URL operations the address builders share

// Replaces the path and parses it again by the path rules (dot segments resolved, characters
// outside the path set escaped); query and fragment stay.
Result<url::Url> set_url_path(const url::Url& u, std::string_view path);
// False when the URL cannot be a base (an opaque or empty path).
bool can_be_base(const url::Url& u);
// Adds one path segment that never splits: "/", "%" (and "\" in special URLs) are escaped;
// "." and ".." are skipped.
void append_segment(url::Url& u, std::string_view segment);
void pop_if_empty(url::Url& u);
void set_url_query(url::Url& u, std::string_view query);
// The query a caller gave, without its leading "?"; none when absent or blank.
std::optional<std::string> given_query(const std::optional<std::string>& query);

// ---- requests

std::string upper_ascii(std::string_view s);
// A client whose requests end after `limit`, or never when unset.
HttpClient cloud_client(std::optional<std::chrono::milliseconds> limit);
// Header values with a control character are refused before anything is sent.
Status check_header_values(const HttpRequest& req);
// Sends with header checks; the error is the client's own description.
Result<HttpResponse> send_checked(const HttpClient& client, const HttpRequest& req);
// A JSON request to `address` with the session's authorization (the payload's provider, else
// "velquin"); only reads follow redirects.
HttpRequest authorized_request(const Json& payload, const Json& token, std::string method, std::string address);
// The reply text as JSON, or {"message": text} when it is not JSON.
Json reply_value(std::string_view body);

inline const std::vector<std::string> kSpaceClaims = {"tenant_key", "tenant_slug", "space_slug"};
inline const std::vector<std::string> kTenantClaims = {"tenant_key", "tenant_slug"};

}  // namespace velquin::cloud_workspace
