/*
 * Drives design_api_request over HTTP against a fake service and checks both the request that
 * arrives and the value that comes back. A test passes a JSON payload, reads what the service
 * recorded through one_request or take_requests, and compares it with a table row. Where the reply
 * matters, canned sets the answer for a path before the call. The last test walks files through
 * the service's own store, so its steps build on each other and cannot be reordered.
 */
#include "cloud_workspace/cloud_fixture.h"

namespace velquin::cloud_workspace {
namespace {

class CloudDesignApi : public CloudFixture {};

// Folds both outcomes into one string so that a table can expect either.
std::string failure(const Result<Json>& r) { return r ? "OK " + r->dump() : r.error().message; }

TEST_F(CloudDesignApi, AddressesMethodsHeadersAndBodies) {
  std::string slug_token = jwt({{"tenant_slug", "acme"}});
  struct Case {
    Json payload;
    std::string method, url;
    // Empty means absent: no tenant header, or neither body bytes nor a content-type header. The
    // rows show that DELETE drops a given body, while a POST without one sends "{}".
    std::optional<std::string> tenant, body;
  } cases[] = {
      {{{"token", "t"}, {"query", "scope=drafts&offset=0&limit=100"}}, "GET",
       "/api/design/files?scope=drafts&offset=0&limit=100", {}, {}},
      {{{"token", slug_token}, {"fileId", "f1"}, {"method", "delete"}, {"body", {{"x", 1}}}}, "DELETE", "/api/design/files/f1",
       "acme", {}},
      {{{"token", "t"}, {"fileId", "f1"}, {"trash", true}, {"method", "DELETE"}}, "DELETE", "/api/design/trash/files/f1", {}, {}},
      {{{"token", "t"}, {"fileId", "f1"}, {"action", "restore"}, {"trash", true}, {"method", "post"}}, "POST",
       "/api/design/trash/files/f1/restore", {}, "{}"},
      {{{"token", "t"}, {"resource", "projects"}}, "GET", "/api/design/projects", {}, {}},
      {{{"token", "t"}, {"fileId", "f1"}, {"method", "Patch"}, {"body", {{"title", "Новое"}}}}, "PATCH", "/api/design/files/f1",
       {}, R"({"title":"Новое"})"},
      {{{"token", "t"}, {"fileId", "a/b"}, {"trash", false}}, "GET", "/api/design/files/a%2Fb", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    (void)design_api_request(settings_, c.payload);
    Json req = one_request();
    EXPECT_EQ(req["method"], c.method);
    EXPECT_EQ(req["url"], c.url);
    EXPECT_EQ(req["headers"]["accept"], "application/json");
    EXPECT_EQ(req["headers"].value("x-velquin-tenant", "<none>"), c.tenant.value_or("<none>"));
    EXPECT_FALSE(req["headers"].contains("x-velquin-space"));
    EXPECT_EQ(req["body"], c.body.value_or(""));
    EXPECT_EQ(req["headers"].contains("content-type"), c.body.has_value());
  }
  (void)design_api_request(settings_, {{"token", jwt({{"tenant_key", "k"}})}, {"method", "PUT"}, {"fileId", "f"}});
  // A PUT without a body still carries content-type, and the tenant_key claim fills the same
  // header that tenant_slug filled above.
  EXPECT_EQ(header_order(one_request()),
            (std::vector<std::string>{"authorization", "accept", "x-velquin-tenant", "content-type"}));
}

TEST_F(CloudDesignApi, AuthorizationForms) {
  struct Case {
    Json token;
    std::optional<std::string> provider;
    std::string authorization;
  } cases[] = {
      {"abc", {}, "Bearer abc"},
      {"abc", "yandex", "OAuth abc"},
      {{{"token", "x"}, {"token_type", "bearer"}}, "velquin", "Bearer x"},
      {{{"other", 1}}, {}, "Bearer"},  // "Bearer " as sent; the server trims the blank
  };
  // The last row sends a bare scheme, which a service that requires a token would turn away, and
  // the ASSERT below needs each call to succeed.
  fake_->control({{"cloudRequireAuth", false}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.dump());
    Json payload = {{"token", c.token}};
    if (c.provider) payload["provider"] = *c.provider;
    ASSERT_TRUE(design_api_request(settings_, payload));
    Json req = one_request();
    EXPECT_EQ(req["headers"]["authorization"], c.authorization);
    EXPECT_FALSE(req["headers"].contains("x-velquin-tenant"));
  }
}

// Several payloads break two rules at once, and the expected text shows which check wins. A
// missing token beats a bad method, a bad resource beats a bad method, and trash without a file id
// beats an unknown resource. Mixed-case methods pass in the test above, yet " GET" is refused for
// its blank.
TEST_F(CloudDesignApi, ChecksInTheirOrder) {
  struct Case {
    Json payload;
    std::string error;
  } cases[] = {
      {{{"method", "HEAD"}}, "Auth token is required"},
      {{{"token", "t"}, {"method", "HEAD"}}, "Unsupported Design API method"},
      {{{"token", "t"}, {"method", " GET"}}, "Unsupported Design API method"},
      {{{"token", "t"}, {"resource", "Projects"}, {"method", "HEAD"}}, "Unsupported Design resource"},
      {{{"token", "t"}, {"trash", true}}, "Design trash requires a files API URL"},
      {{{"token", "t"}, {"trash", true}, {"resource", "nope"}}, "Design trash requires a files API URL"},
      {{{"token", "t"}, {"fileId", "f"}, {"trash", true}, {"resource", "projects"}},
       "Design trash cannot select another resource"},
      {{{"token", jwt({{"tenant_key", "a\rb"}})}}, "builder error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    EXPECT_EQ(failure(design_api_request(settings_, c.payload)), c.error);
    // Each of these failures, even the tenant value whose carriage return cannot go into a header,
    // must stop before anything is sent.
    EXPECT_TRUE(take_requests().empty());
  }
}

TEST_F(CloudDesignApi, Replies) {
  struct Case {
    Json answer;
    // A successful body that is not JSON is wrapped as a message; an HTTP error ends in its
    // status. In the last row the byte 0xFF follows a backslash: it becomes U+FFFD, which is no
    // valid JSON escape, so the repaired text is wrapped instead of parsed.
    std::string want;
  } cases[] = {
      {{{"status", 204}, {"body", ""}}, R"(OK {"message":""})"},
      {{{"status", 200}, {"body", "null"}}, "OK null"},
      {{{"status", 404}, {"body", "<!doctype html><h1>404</h1>"}, {"contentType", "text/html"}},
       "<!doctype html><h1>404</h1> (HTTP 404)"},
      {{{"status", 500}, {"body", ""}}, " (HTTP 500)"},
      {{{"status", 500}, {"body", R"({"error":{"m":1}})"}}, "Не удалось выполнить запрос Velquin Design (HTTP 500)"},
      {{{"status", 422}, {"body", R"({"error_description":"плохой запрос"})"}}, "плохой запрос (HTTP 422)"},
      {{{"status", 200}, {"bodyBase64", "WyJc/yJd"}}, R"(OK {"message":"[\"\\)" "\xEF\xBF\xBD" R"(\"]"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    canned("/api/design/files/x", c.answer);
    EXPECT_EQ(failure(design_api_request(settings_, {{"token", "t"}, {"fileId", "x"}})), c.want);
  }
}

TEST_F(CloudDesignApi, RedirectsToAnotherHostDropTheAuthorization) {
  std::string other = fake_->base();
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  canned("/api/design/files/moved", {{"status", 302}, {"location", other + "/api/design/files/there"}});
  (void)design_api_request(settings_, {{"token", "secret"}, {"fileId", "moved"}});
  Json reqs = take_requests();
  ASSERT_EQ(reqs.size(), 2u) << reqs.dump();
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer secret");
  EXPECT_EQ(reqs[1]["path"], "/api/design/files/there");
  EXPECT_FALSE(reqs[1]["headers"].contains("authorization"));
  // A changing request is not sent again anywhere.
  canned("/api/design/files/moved", {{"status", 307}, {"location", other + "/api/design/files/there"}});
  // A 307 asks for the same method to be repeated, so DELETE is not followed and the redirect
  // itself becomes the error; without a body only the status suffix is left.
  EXPECT_EQ(design_api_request(settings_, {{"token", "secret"}, {"fileId", "moved"}, {"method", "DELETE"}}).error().message,
            " (HTTP 307)");
  EXPECT_EQ(take_requests().size(), 1u);
}

// What the design area's archive and trash do, against the fake service.
TEST_F(CloudDesignApi, ListTrashRestoreAndDeleteForGood) {
  Json seed = Json::array();
  // 150 files against a page limit of 100 force a second page, giving 100 and 50 below.
  for (int i = 0; i < 150; ++i) seed.push_back({{"id", fmt::format("d{}", i)}, {"title", fmt::format("Макет {}", i)}});
  HttpRequest req;
  req.method = "POST";
  req.url = fake_->base() + "/__control/design-files";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = seed.dump();
  ASSERT_TRUE(HttpClient().send(req));

  auto page = [&](std::string scope, int offset) {
    auto r = design_api_request(settings_, {{"token", "t"}, {"query", fmt::format("scope={}&offset={}&limit=100", scope, offset)}});
    EXPECT_TRUE(r) << r.error().message;
    return r ? (*r)["files"] : Json::array();
  };
  EXPECT_EQ(page("all", 0).size(), 100u);
  EXPECT_EQ(page("all", 100).size(), 50u);

  // A plain DELETE only moves the file: the second page drops from 50 to 49 and the trash list
  // gains one.
  auto trashed = design_api_request(settings_, {{"token", "t"}, {"fileId", "d7"}, {"method", "DELETE"}});
  ASSERT_TRUE(trashed);
  EXPECT_EQ((*trashed)["status"], "Trash");
  ASSERT_EQ(page("trash", 0).size(), 1u);
  EXPECT_EQ(page("all", 100).size(), 49u);

  auto restored = design_api_request(settings_, {{"token", "t"}, {"fileId", "d7"}, {"action", "restore"}, {"trash", true}, {"method", "POST"}});
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ((*restored)["id"], "d7");
  EXPECT_TRUE(page("trash", 0).empty());

  ASSERT_TRUE(design_api_request(settings_, {{"token", "t"}, {"fileId", "d8"}, {"method", "DELETE"}}));
  // The same method with trash set acts on the trashed file and removes it for good, so the GET
  // that follows finds nothing.
  ASSERT_TRUE(design_api_request(settings_, {{"token", "t"}, {"fileId", "d8"}, {"trash", true}, {"method", "DELETE"}}));
  EXPECT_EQ(failure(design_api_request(settings_, {{"token", "t"}, {"fileId", "d8"}})), "Not found (HTTP 404)");

  auto projects = design_api_request(settings_, {{"token", "t"}, {"resource", "projects"}});
  ASSERT_TRUE(projects);
  EXPECT_EQ((*projects)["projects"][0]["id"], "p-1");
}

}  // namespace
}  // namespace velquin::cloud_workspace
