/*
 * Checks importing, thumbnailing and duplicating design files against a fake service. An import is
 * one multipart POST, compared byte for byte; a thumbnail is one GET whose failures collapse to
 * null; a duplicate is a GET of the content followed by an import, or by a JSON create when no
 * content arrives. Files enter the service's store through seed, while canned replaces the answer
 * for one path and no_canned clears it. Copies of settings_ with 300 ms timeouts keep the stalled
 * cases short.
 */
#include "cloud_workspace/cloud_fixture.h"

namespace velquin::cloud_workspace {
namespace {

class CloudDesignFiles : public CloudFixture {
 protected:
  // A fatal assertion here leaves only this helper, so a failed upload is recorded but the calling
  // test still runs on.
  void seed(const Json& files) {
    HttpRequest req;
    req.method = "POST";
    req.url = fake_->base() + "/__control/design-files";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = files.dump();
    ASSERT_TRUE(HttpClient().send(req));
  }
  // Reads the body from its base64 form, which keeps bytes that are not text intact; undecodable
  // data reads as empty and fails the comparison.
  static std::string raw_body(const Json& request) {
    auto bytes = base64_decode(request["bodyBase64"].get<std::string>());
    return bytes ? *bytes : "";
  }
};

std::string failure(const Result<Json>& r) { return r ? "OK " + r->dump() : r.error().message; }

// Rebuilds the whole body by hand: title part first, file part second, and a closing delimiter
// with two extra hyphens. A change in part order or line ends breaks the match.
std::string expected_form(const std::string& boundary, const std::string& title, const std::string& name,
                          const std::string& bytes) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n" + title + "\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
}

TEST_F(CloudDesignFiles, ImportSendsTheExactForm) {
  std::string token = jwt({{"tenant_key", "tk"}});
  struct Case {
    std::string title, file_name, data;
    // Each quote or newline in a title or name is sent as one space, so the blank and quote before
    // A give two spaces. The four bytes 00 01 02 FF start with a zero, hence the explicit length.
    // The second row shows that empty values still send both parts.
    std::string sent_title, sent_name, sent_bytes;
  } cases[] = {
      {"Макет \"A\"\nB", "лого\".fig", "AAEC/w==", "Макет  A  B", "лого .fig", std::string("\x00\x01\x02\xff", 4)},
      {"", "", "", "", "", ""},
  };
  // Each import must make a fresh boundary, so two rows have to leave two entries.
  std::set<std::string> boundaries;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto got = design_file_import(settings_, token, c.file_name, c.title, c.data);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["title"], c.sent_title);
    Json req = one_request();
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["url"], "/api/design/files/import");
    EXPECT_EQ(header_order(req), (std::vector<std::string>{"authorization", "x-velquin-tenant", "content-type", "accept"}));
    EXPECT_EQ(req["headers"]["x-velquin-tenant"], "tk");
    EXPECT_EQ(req["headers"]["accept"], "application/json");
    std::string type = req["headers"]["content-type"];
    const std::string lead = "multipart/form-data; boundary=";
    ASSERT_TRUE(type.starts_with(lead + "----velquin-desktop-")) << type;
    std::string boundary = type.substr(lead.size());
    // 20 characters of fixed lead plus 16 varying ones, the latter limited to the URL-safe base64
    // alphabet.
    EXPECT_EQ(boundary.size(), 36u);
    EXPECT_EQ(boundary.substr(20).find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << boundary;
    boundaries.insert(boundary);
    EXPECT_EQ(raw_body(req), expected_form(boundary, c.sent_title, c.sent_name, c.sent_bytes));
  }
  EXPECT_EQ(boundaries.size(), 2u);
}

TEST_F(CloudDesignFiles, ImportFailures) {
  struct Case {
    std::string data;
    Json answer;  // null: the fake's own handling
    // The first three rows fail while decoding: the colon of "data:" is byte 58 at offset 4, and
    // the newline in the second row is byte 10 at offset 2. A 200 reply that is not JSON still
    // counts as success.
    std::string error;
  } cases[] = {
      {"data:application/octet-stream;base64,AA==", nullptr, "Invalid symbol 58, offset 4."},
      {"QU\nJD", nullptr, "Invalid symbol 10, offset 2."},
      {"QQ", nullptr, "Invalid padding"},
      {"QQ==", {{"status", 413}, {"body", R"({"message":"Файл слишком большой"})"}}, "Файл слишком большой (HTTP 413)"},
      {"QQ==", {{"status", 413}, {"body", "Request Entity Too Large"}}, "Request Entity Too Large (HTTP 413)"},
      {"QQ==", {{"status", 500}, {"body", "{}"}}, "Не удалось импортировать файл (HTTP 500)"},
      {"QQ==", {{"status", 200}, {"body", "imported"}}, R"(OK {"message":"imported"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data + " " + c.answer.dump());
    if (c.answer.is_null()) no_canned();
    else canned("/api/design/files/import", c.answer);
    EXPECT_EQ(failure(design_file_import(settings_, "t", "a.fig", "A", c.data)), c.error);
    // A decoding error must leave the service untouched; the other rows make exactly one request.
    EXPECT_EQ(take_requests().size(), c.answer.is_null() ? 0u : 1u);
  }
  no_canned();

  // No server, a server that never answers, a token that cannot be a header.
  CloudSettings quick = settings_;
  quick.import_timeout = std::chrono::milliseconds(300);
  {
    // The override lives only inside this block, because the stalled case after it needs the
    // fake's address back.
    testing::ScopedEnv closed({{"VELQUIN_DESIGN_FILES_URL", "http://127.0.0.1:9/api/design/files"}});
    EXPECT_EQ(failure(design_file_import(quick, "t", "a", "A", "")), "network:Нет соединения с сервером. Проверьте интернет.");
  }
  fake_->control({{"stall", {"/api/design/files/import"}}});
  EXPECT_EQ(failure(design_file_import(quick, "t", "a", "A", "")), "timeout:Сервер не отвечает. Попробуйте ещё раз.");
  fake_->control({{"stall", Json::array()}});
  // With the stall lifted, the failure comes from the newline in the token, which is reported
  // under the network code.
  EXPECT_EQ(failure(design_file_import(quick, "bad\ntoken", "a", "A", "")), "network:Сетевая ошибка. Попробуйте ещё раз.");
}

TEST_F(CloudDesignFiles, ThumbnailIsADataUrlOrNull) {
  seed({{{"id", "with"}, {"contentBase64", "ZmlnLWJ5dGVz"}}, {{"id", "without"}}});
  Json png = design_file_thumbnail(settings_, "t", "with");
  ASSERT_TRUE(png.is_string());
  EXPECT_TRUE(png.get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo")) << png;
  Json req = one_request();
  EXPECT_EQ(req["url"], "/api/design/files/with/thumbnail");
  EXPECT_EQ(req["headers"]["accept"], "*/*");  // the client's default only
  EXPECT_EQ(req["body"], "");

  EXPECT_TRUE(design_file_thumbnail(settings_, "t", "without").is_null());  // 404
  canned("/api/design/files/j/thumbnail", {{"status", 200}, {"bodyBase64", "/9j/4A=="}, {"contentType", "image/jpeg"}});
  // The prefix is fixed: a reply labelled image/jpeg is still wrapped as image/png.
  EXPECT_EQ(design_file_thumbnail(settings_, "t", "j"), "data:image/png;base64,/9j/4A==");
  canned("/api/design/files/e/thumbnail", {{"status", 200}, {"body", ""}});
  EXPECT_TRUE(design_file_thumbnail(settings_, "t", "e").is_null());
  take_requests();

  CloudSettings quick = settings_;
  quick.thumbnail_timeout = std::chrono::milliseconds(300);
  fake_->control({{"stall", {"/api/design/files/slow"}}});
  EXPECT_TRUE(design_file_thumbnail(quick, "t", "slow").is_null());
  // The result is plain Json with no error channel, so an unusable token reads as null, just like
  // a 404.
  EXPECT_TRUE(design_file_thumbnail(quick, "t\n", "with").is_null());
}

TEST_F(CloudDesignFiles, DuplicateUploadsTheSourceContent) {
  seed({{{"id", "src"}, {"title", "Исходный"}, {"contentBase64", "ZmlnLWJ5dGVz"}}});
  auto copy = design_file_duplicate(settings_, {{"accessToken", "t"}}, "src", "Копия");
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ((*copy)["title"], "Копия");
  EXPECT_EQ((*copy)["fileName"], "Копия.fig");
  // "fig-bytes" is nine bytes, so the copy has the full length of the source.
  EXPECT_EQ((*copy)["size"], 9);
  Json reqs = take_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["url"], "/api/design/files/src/content");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer t");
  EXPECT_EQ(reqs[0]["headers"]["accept"], "*/*");
  EXPECT_EQ(reqs[1]["url"], "/api/design/files/import");
  EXPECT_NE(raw_body(reqs[1]).find("\r\n\r\nfig-bytes\r\n"), std::string::npos);
}

TEST_F(CloudDesignFiles, DuplicateWithoutContentCreatesFromTheTitle) {
  seed({{{"id", "empty"}}});
  struct Case {
    std::string id;
    Json answer;
  } cases[] = {
      {"missing", nullptr},  // 404
      {"empty", nullptr},    // no content: 404 too
      {"five", {{"status", 500}, {"body", "boom"}}},
      {"zero", {{"status", 200}, {"body", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.answer.is_null()) no_canned();
    else canned("/api/design/files/" + c.id + "/content", c.answer);
    auto copy = design_file_duplicate(settings_, "t", c.id, "");
    ASSERT_TRUE(copy) << copy.error().message;
    EXPECT_EQ((*copy)["title"], "");
    Json reqs = take_requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1]["method"], "POST");
    // Without content the copy is created from the title alone, at the collection address instead
    // of the import one; an empty title is passed on as it is.
    EXPECT_EQ(reqs[1]["url"], "/api/design/files");
    EXPECT_EQ(reqs[1]["body"], R"({"title":""})");
    EXPECT_EQ(header_order(reqs[1]), (std::vector<std::string>{"authorization", "accept", "content-type"}));
  }
  // An unreachable content endpoint also falls back; the create request's failures are coded.
  no_canned();
  // Only the content path stalls; the create request that follows must still be answered.
  fake_->control({{"stall", {"/api/design/files/slow/content"}}});
  CloudSettings quick = settings_;
  quick.duplicate_timeout = std::chrono::milliseconds(300);
  auto fallback = design_file_duplicate(quick, "t", "slow", "T");
  ASSERT_TRUE(fallback) << fallback.error().message;
  fake_->control({{"stall", Json::array()}});
  struct Fail {
    Json answer;
    std::string error;
  } fails[] = {
      {{{"status", 403}, {"body", R"({"message":"Нет доступа"})"}}, "Нет доступа (HTTP 403)"},
      {{{"status", 500}, {"body", "{}"}}, "Не удалось дублировать файл (HTTP 500)"},
      {{{"status", 502}, {"body", ""}}, " (HTTP 502)"},
  };
  for (const auto& f : fails) {
    SCOPED_TRACE(f.answer.dump());
    // The key names the method too, so the content GET still meets the service's own 404 and only
    // the create request gets this answer.
    canned("POST /api/design/files", f.answer);
    EXPECT_EQ(failure(design_file_duplicate(settings_, "t", "missing", "T")), f.error);
  }
  testing::ScopedEnv closed({{"VELQUIN_DESIGN_FILES_URL", "http://127.0.0.1:9/api/design/files"}});
  EXPECT_EQ(failure(design_file_duplicate(settings_, "t", "x", "T")), "network:Нет соединения с сервером. Проверьте интернет.");
}

}  // namespace
}  // namespace velquin::cloud_workspace
