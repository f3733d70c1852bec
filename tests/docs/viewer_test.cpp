// The viewer's route: the page, the document, the embedded files and the
// answer for everything else.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "service/http/http.h"
#include "tarnwick/docs/docs.h"
#include "tarnwick/docs/viewer.h"

namespace h = svc::http;

namespace {

// Passes hand-built GET requests straight to a server's Dispatch and checks the status, content
// type and body that the documentation handler gives. Viewer mounts the handler for the default
// document under the service's path, and PackageFile supplies the bytes that embedded files are
// compared with. The last test sets up its own server, since it needs handlers bound to other
// document names.
struct Viewer {
  h::Server server;
  Viewer() {
    auto& g = server.NewGroup("/gateway/mqttclient");
    g.GET("/swagger/*", tarnwick::docs::WrapHandler());
  }
  // rest is appended unchanged, so "" asks for the bare route and "../doc.json" is dispatched with
  // its dots. No request line is parsed here, so target and path are both set by hand. The
  // response is returned by value because the context ends with this call.
  h::Response Get(const std::string& rest) {
    h::Request req;
    req.method = "GET";
    req.target = req.path = "/gateway/mqttclient/swagger/" + rest;
    h::Context c(req);
    server.Dispatch(c);
    return c.response();
  }
};

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, which
// the caller has to rule out.
std::string PackageFile(const std::string& name) {
  std::ifstream in(std::string(TW_VIEWER_DIST) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(Viewer, PageAndDocument) {
  Viewer v;
  auto page = v.Get("index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  // The relative address makes a browser fetch the document from beside the page, under whatever
  // prefix the route has.
  EXPECT_NE(page.body.find("url: \"doc.json\""), std::string::npos);
  // Every file the page loads is served.
  for (const char* f : {"./swagger-ui.css", "./swagger-ui-bundle.js", "./swagger-ui-standalone-preset.js",
                        "./favicon-32x32.png"}) {
    EXPECT_NE(page.body.find(f), std::string::npos) << f;
    // substr(2) drops the leading "./", so "./swagger-ui.css" is requested as "swagger-ui.css".
    EXPECT_EQ(v.Get(std::string(f).substr(2)).status, 200) << f;
  }

  auto doc = v.Get("doc.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(doc.body, tarnwick::docs::ReadDoc());
}

TEST(Viewer, EmbeddedFilesMatchThePackage) {
  Viewer v;
  struct Want {
    const char* name;
    const char* type;
  };
  const Want files[] = {
      {"favicon-16x16.png", "image/png"},
      {"favicon-32x32.png", "image/png"},
      {"oauth2-redirect.html", "text/html; charset=utf-8"},
      {"oauth2-redirect.js", "application/javascript"},
      {"swagger-ui.css", "text/css; charset=utf-8"},
      {"swagger-ui.css.map", "application/json; charset=utf-8"},
      {"swagger-ui.js", "application/javascript"},
      {"swagger-ui.js.map", "application/json; charset=utf-8"},
      {"swagger-ui-bundle.js", "application/javascript"},
      {"swagger-ui-bundle.js.map", "application/json; charset=utf-8"},
      {"swagger-ui-standalone-preset.js", "application/javascript"},
      {"swagger-ui-standalone-preset.js.map", "application/json; charset=utf-8"},
  };
  // Together with the lookups below, the equal count means an embedded file added or dropped fails
  // here until the table follows.
  EXPECT_EQ(tarnwick::docs::ViewerFileNames().size(), std::size(files));
  for (const auto& f : files) {
    auto r = v.Get(f.name);
    std::string want = PackageFile(f.name);
    // Without this stop, an unreadable package file would match an empty response body.
    ASSERT_FALSE(want.empty()) << f.name;
    EXPECT_EQ(r.status, 200) << f.name;
    EXPECT_EQ(r.Header("Content-Type"), f.type) << f.name;
    // Byte for byte, binary images and non-ASCII text included.
    EXPECT_TRUE(r.body == want) << f.name << ": " << r.body.size() << " bytes served, " << want.size() << " in the package";
  }
}

TEST(Viewer, AnythingElseIsNotFound) {
  Viewer v;
  // The near misses show that names match exactly: case counts in "INDEX.HTML", a trailing slash
  // in "doc.json/" and an extra ending in "index.html.map".
  for (const char* rest : {"other", "", "index.css", "swagger-initializer.js", "package.json", "sub/index.html",
                           "../doc.json", "doc.json/", "INDEX.HTML", "index.html.map"}) {
    auto r = v.Get(rest);
    EXPECT_EQ(r.status, 404) << rest;
    EXPECT_EQ(r.body, "404 page not found\n") << rest;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << rest;
  }
}

TEST(Viewer, DocumentOfAnotherInstance) {
  h::Server server;
  tarnwick::docs::Register("viewer-test", [] { return std::string("{\"x\":1}"); });
  auto& g = server.NewGroup("/api");
  g.GET("/docs/*", tarnwick::docs::WrapHandler("viewer-test"));
  // Wrapping a name without a document is accepted at set-up; the error appears only when a
  // request arrives.
  g.GET("/none/*", tarnwick::docs::WrapHandler("never-registered"));

  h::Request req;
  req.method = "GET";
  req.target = req.path = "/api/docs/doc.json";
  h::Context c(req);
  server.Dispatch(c);
  EXPECT_EQ(c.response().status, 200);
  EXPECT_EQ(c.response().body, "{\"x\":1}");

  // No document under that name: the error goes to the error handler.
  req.target = req.path = "/api/none/doc.json";
  // A fresh context keeps the first answer's status and body out of this one.
  h::Context missing(req);
  server.Dispatch(missing);
  // Only the error range is fixed, and the body must not hold the document registered under the
  // other name.
  EXPECT_GE(missing.response().status, 400);
  EXPECT_EQ(missing.response().body.find("\"x\""), std::string::npos);
}
