// Path cleaning, route registration and form decoding of the HTTP runtime.
#include "pkg/httpd/request.h"
#include "pkg/httpd/router.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

namespace http = boost::beast::http;

// Leaves the header empty, so a request made here has no Content-Type until a test sets one.
httpd::Request MakeRequest(std::string method, std::string path, std::string query = {}, std::string body = {}) {
  httpd::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  r.body = std::move(body);
  return r;
}

// Dot segments and doubled slashes go, a ".." at the root is dropped, and a missing leading slash
// is added. A trailing slash stays ("/a//b//" gives "/a/b/"), but a trailing "." leaves none
// ("/a/./b/." gives "/a/b"). Names that merely contain dots, such as "..c", are ordinary segments.
TEST(CleanRequestPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"nonce", "/nonce"},
      {"/nonce", "/nonce"},
      {"//nonce", "/nonce"},
      {"/a//b", "/a/b"},
      {"/./nonce", "/nonce"},
      {"/a/./b/.", "/a/b"},
      {"/a/../nonce", "/nonce"},
      {"/a/b/../../..", "/"},
      {"/../nonce", "/nonce"},
      {"/nonce/", "/nonce/"},
      {"/a//b//", "/a/b/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/.well-known/jwks.json", "/.well-known/jwks.json"},
      {"..", "/"},
      {"/..", "/"},
      {"../a/./b", "/a/b"},
      {"/a/b/../c/./d", "/a/c/d"},
      {"/x/../../y", "/y"},
      {"//x//y/", "/x/y/"},
      {"/a/b/..c/d..", "/a/b/..c/d.."},
  };
  httpd::Router router;
  for (const auto& [path, clean] : cases) {
    EXPECT_EQ(httpd::CleanRequestPath(path), clean) << path;
    // The router redirects exactly the paths that cleaning changes.
    httpd::ResponseWriter w;
    // No route is registered, so a clean path ends in some other status than 301, and the redirect
    // alone tells the two groups apart.
    router.Serve(w, MakeRequest("GET", path));
    // One side is made a std::string so that the contents are compared; two const char* would
    // compare addresses.
    EXPECT_EQ(w.status() == http::status::moved_permanently, std::string(clean) != path) << path;
  }
}

// Escaping works byte by byte with upper-case hex digits: the two bytes of the accented letter
// become %C3%A9. A line break becomes %0D%0A, so none is left raw in the result.
TEST(EscapePath, WritesAsGoWritesAURLPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/nonce", "/nonce"},
      {"/a-b_c.d~e/$&+,:;=@", "/a-b_c.d~e/$&+,:;=@"},
      {"/\r\nX: y/", "/%0D%0AX:%20y/"},
      {"/\t/evil.example/", "/%09/evil.example/"},
      {"/\\evil.example/", "/%5Cevil.example/"},
      {"/?#%\"<>'", "/%3F%23%25%22%3C%3E%27"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
  };
  for (const auto& [path, escaped] : cases) EXPECT_EQ(httpd::EscapePath(path), escaped) << path;
  // The length 4 keeps the zero byte and the "b" in the string; without it the string would end at
  // "/a".
  EXPECT_EQ(httpd::EscapePath(std::string("/a\0b", 4)), "/a%00b");
}

TEST(RouterHandle, RefusesEmptyRelativeUncleanAndDuplicatePatterns) {
  auto noop = [](httpd::ResponseWriter&, const httpd::Request&) {};
  httpd::Router router;
  ASSERT_TRUE(router.Handle("/nonce", noop));
  ASSERT_TRUE(router.Handle("/nonce/", noop));  // a pattern of its own, matched exactly
  // The last entry is refused as a duplicate of the route registered above, so it depends on that
  // registration; the others are refused for their form.
  for (const char* refused : {"", "nonce", "./nonce", "/a/../nonce", "//nonce", "/a/./b", "/nonce"}) {
    EXPECT_FALSE(router.Handle(refused, noop)) << '"' << refused << '"';
  }
}

TEST(RouterServe, MatchesExactlyAndRunsEveryMethod) {
  httpd::Router router;
  ASSERT_TRUE(router.Handle("/nonce", [](httpd::ResponseWriter& w, const httpd::Request& r) { w.Write(r.method); }));
  for (const char* method : {"GET", "POST", "DELETE", "PATCH", "OPTIONS"}) {
    httpd::ResponseWriter w;
    router.Serve(w, MakeRequest(method, "/nonce"));
    EXPECT_EQ(w.body(), method);
  }
  httpd::ResponseWriter w;
  // The path is already clean, so there is no redirect to "/nonce"; it is simply another path
  // without a route.
  router.Serve(w, MakeRequest("GET", "/nonce/"));
  EXPECT_EQ(w.status(), http::status::not_found);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

struct FormCase {
  const char* method;
  const char* content_type;  // nullptr: none
  const char* body;
  const char* query;
  const char* name;
  // Absent and empty differ: the body "a" yields one empty value, while a body that is not read
  // yields no entry.
  std::optional<std::vector<std::string>> values;  // nothing: the name is absent
};

// Values from the body come before those from the query, so "a=body" with "a=query" gives body,
// query. The body counts for POST, PUT and PATCH with the form content type, parameters after it
// allowed; a GET's body is ignored. "x+y%2B%20z" decodes to "x y+ z".
TEST(RequestForm, Table) {
  using V = std::vector<std::string>;
  const char* form = "application/x-www-form-urlencoded";
  const FormCase cases[] = {
      {"POST", form, "a=body", "a=query", "a", V{"body", "query"}},
      {"PUT", form, "a=1", "", "a", V{"1"}},
      {"PATCH", form, "a=1", "", "a", V{"1"}},
      {"POST", "application/x-www-form-urlencoded; charset=utf-8", "a=1", "", "a", V{"1"}},
      {"POST", "application/json", "a=1", "b=2", "a", std::nullopt},
      {"POST", nullptr, "a=1", "", "a", std::nullopt},
      {"GET", form, "a=1", "", "a", std::nullopt},
      {"GET", nullptr, "", "a=x+y%2B%20z&a=2", "a", V{"x y+ z", "2"}},
      {"POST", form, "a", "", "a", V{""}},
      {"POST", form, "a=1&&b=2", "", "b", V{"2"}},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " body=" + c.body + " query=" + c.query);
    httpd::Request r = MakeRequest(c.method, "/", c.query, c.body);
    if (c.content_type) r.header.set(http::field::content_type, c.content_type);
    auto values = r.Form();
    ASSERT_TRUE(values) << values.error();
    auto found = values->find(c.name);
    if (!c.values) {
      EXPECT_EQ(found, values->end());
      continue;
    }
    ASSERT_NE(found, values->end());
    EXPECT_EQ(found->second, *c.values);
    // FormValue gives the first of several values; front() is valid because no expected list in
    // the table is empty.
    EXPECT_EQ(httpd::FormValue(*values, c.name), c.values->front());
  }
}

// One bad escape fails the whole form: in the third case the body parses but the query does not,
// and no partial result comes back.
TEST(RequestForm, MalformedEscapeFails) {
  for (const auto& [body, query] : {std::pair{"a=%zz", ""}, std::pair{"", "a=%4"}, std::pair{"a=1", "b=%g0"}}) {
    httpd::Request r = MakeRequest("POST", "/", query, body);
    r.header.set(http::field::content_type, "application/x-www-form-urlencoded");
    EXPECT_FALSE(r.Form()) << body << " " << query;
  }
}

}  // namespace
