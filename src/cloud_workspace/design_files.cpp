/*
 * Imports, previews and duplicates Design files over HTTP. Import decodes base64 data and posts it
 * as a multipart form; duplicate downloads the source and sends it through the same upload
 * builder, or creates an empty file when there is no content to copy. Import and duplicate share
 * the sending and reply steps, so their failures carry the same kinds of message. The thumbnail
 * has its own path, where a failure yields null instead of an error.
 */
#include "cloud_workspace/cloud_internal.h"

namespace velquin::cloud_workspace {

namespace {

// A quote or a line break would end the form's header early.
std::string form_text(std::string_view s) {
  // Replaces byte for byte, so the length stays the same: a"b becomes a b. UTF-8 text is
  // unaffected, since bytes of multibyte characters never equal these three.
  std::string out(s);
  for (char& c : out)
    if (c == '"' || c == '\r' || c == '\n') c = ' ';
  return out;
}

// Builds a form of two parts, title and then file. The CRLFs are part of the format: a blank line
// ends a part's headers, and the CRLF before a boundary belongs to the delimiter, not to the
// file's bytes. The last boundary ends in "--" to close the form.
std::string upload_body(std::string_view boundary, std::string_view title, std::string_view file_name,
                        std::string_view bytes) {
  std::string body;
  // The extra 512 bytes leave room for the boundaries, headers and names, so that a large file is
  // normally copied without a reallocation. Longer names still work, as the string grows.
  body.reserve(bytes.size() + 512);
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"title\"\r\n\r\n");
  body.append(form_text(title)).append("\r\n");
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"file\"; filename=\"").append(form_text(file_name)).append("\"\r\n");
  body.append("Content-Type: application/octet-stream\r\n\r\n");
  body.append(bytes);
  body.append("\r\n--").append(boundary).append("--\r\n");
  return body;
}

HttpRequest account_request(std::string method, std::string address, const Json& token) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(address);
  // Redirects are followed for GET alone, so a POST is not replayed at, or turned into a GET for,
  // another address.
  req.follow_redirects = req.method == "GET";
  req.headers = account::account_api_headers(token);
  return req;
}

// Header checks and sending both count as the send: their failures get the coded network text.
Result<HttpResponse> send_coded(const HttpClient& client, const HttpRequest& req) {
  if (!check_header_values(req)) return fail(account::network_error_message(Error(std::string(kHttpRequest), "")));
  auto reply = client.send(req);
  if (!reply) return fail(account::network_error_message(reply.error()));
  return reply;
}

// Success is a 2xx status. Otherwise the parsed body goes into the error text behind the caller's
// prefix.
Result<Json> json_reply(const HttpResponse& reply, std::string_view prefix) {
  Json value = reply_value(reply.body);
  if (reply.status >= 200 && reply.status <= 299) return value;
  return fail(account::api_error_message(prefix, reply.status, value));
}

// The source file's bytes, or none whatever went wrong.
std::optional<std::string> download_content(const HttpClient& client, const std::string& address, const Json& token) {
  HttpRequest req = account_request("GET", address, token);
  if (!check_header_values(req)) return std::nullopt;
  auto reply = client.send(req);
  // An empty body counts as no content, so duplicate falls back to an empty file rather than
  // uploading zero bytes.
  if (!reply || reply->status < 200 || reply->status > 299 || reply->body.empty()) return std::nullopt;
  return std::move(reply->body);
}

}  // namespace

// Builds the upload without sending it, for both import and duplicate. The caller picks the client
// and with it the timeout.
Result<HttpRequest> design_import_upload(const Json& token, std::string_view title, std::string_view file_name,
                                         std::string_view bytes) {
  // The same boundary must appear in the body and in the Content-Type header below, or the server
  // cannot split the form. Its random part keeps it from occurring in the file's own bytes.
  std::string boundary = "----velquin-desktop-" + account::random_bytes(12);
  std::string body = upload_body(boundary, title, file_name, bytes);
  // "import" takes the place of the file id, so the built-in address ends in /files/import.
  std::string address = VQ_TRY(design_files_url(std::string("import"), std::nullopt, std::nullopt));
  HttpRequest req = account_request("POST", address, token);
  req.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
  req.headers.push_back({"Accept", "application/json"});
  req.body = std::move(body);
  return req;
}

Result<Json> design_file_import(const CloudSettings& s, const Json& token, std::string_view file_name,
                                std::string_view title, std::string_view data) {
  // Decoding comes first, so malformed data fails before a client is made or a request is sent.
  std::string bytes = VQ_TRY(base64_decode_canonical(data));
  HttpClient client = cloud_client(s.import_timeout);
  HttpRequest req = VQ_TRY(design_import_upload(token, title, file_name, bytes));
  bytes.clear();
  auto reply = VQ_TRY(send_coded(client, req));
  return json_reply(reply, "Не удалось импортировать файл");
}

// Returns a data URL, or JSON null for a bad id, a rejected header, a network error, a status
// outside 2xx or an empty image. Callers can't tell these cases apart.
Json design_file_thumbnail(const CloudSettings& s, const Json& token, std::string_view file_id) {
  auto address = design_files_url(std::string(file_id), std::string("thumbnail"), std::nullopt);
  if (!address) return nullptr;
  HttpClient client = cloud_client(s.thumbnail_timeout);
  HttpRequest req = account_request("GET", *address, token);
  if (!check_header_values(req)) return nullptr;
  auto reply = client.send(req);
  if (!reply || reply->status < 200 || reply->status > 299 || reply->body.empty()) return nullptr;
  // The service's images are PNG; its content type is not trusted to say so.
  return "data:image/png;base64," + base64_encode(reply->body);
}

Result<Json> design_file_duplicate(const CloudSettings& s, const Json& token, std::string_view file_id,
                                   std::string_view title) {
  HttpClient client = cloud_client(s.duplicate_timeout);
  std::string source = VQ_TRY(design_files_url(std::string(file_id), std::string("content"), std::nullopt));
  HttpRequest req;
  // A failed download is not reported: it selects the branch that creates an empty file, so a
  // successful result does not prove that the content was copied.
  if (auto content = download_content(client, source, token)) {
    // The upload needs a file name, which is made from the new title: "Plan" is sent as
    // "Plan.fig".
    req = VQ_TRY(design_import_upload(token, title, fmt::format("{}.fig", title), *content));
  } else {
    // Without the content the copy starts empty under the new title.
    std::string collection = VQ_TRY(design_files_url(std::nullopt, std::nullopt, std::nullopt));
    req = account_request("POST", collection, token);
    req.headers.push_back({"Accept", "application/json"});
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = dump_json(Json{{"title", std::string(title)}});
  }
  auto reply = VQ_TRY(send_coded(client, req));
  return json_reply(reply, "Не удалось дублировать файл");
}

}  // namespace velquin::cloud_workspace
