// The page document, the bridge scripts and the browser host's request rules: plain logic.
#include <gtest/gtest.h>

#include <map>

#include "platform/loopback_http.h"
#include "ui/browser_host.h"
#include "ui/page.h"

namespace halvex {
namespace {

using platform::loopback::ParseRequestHead;
using platform::loopback::Request;

TEST(InlineAssets, ReplacesOnlyTheExactMarkersFirstOccurrence) {
  const std::string link = "<link rel=\"stylesheet\" href=\"styles.css\" />";
  const std::string script = "<script src=\"app.js\"></script>";
  struct Case {
    std::string html, want;
  };
  const Case cases[] = {
      {"<head>" + link + "</head><body>" + script + "</body>",
       "<head><style>CSS</style></head><body><script>JS</script></body>"},
      {link + link + script + script, "<style>CSS</style>" + link + "<script>JS</script>" + script},
      {"<link rel='stylesheet' href='styles.css' /><script src=\"app.js\" ></script>",
       "<link rel='stylesheet' href='styles.css' /><script src=\"app.js\" ></script>"},
      {"<link rel=\"stylesheet\" href=\"styles.css\">", "<link rel=\"stylesheet\" href=\"styles.css\">"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::inlineAssets(c.html, "CSS", "JS"), c.want) << c.html;
}

TEST(PageDocument, MissingIndexGivesTheRedHeadingAndMissingFilesInlineEmpty) {
  std::map<std::string, std::string> files;
  auto reader = [&](std::string_view name) -> std::optional<std::string> {
    auto it = files.find(std::string(name));
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(ui::pageDocument(reader), "<h1 style='color:red'>UI assets missing — rebuild required</h1>");
  files["assets/index.html"] = "<link rel=\"stylesheet\" href=\"styles.css\" /><script src=\"app.js\"></script>";
  EXPECT_EQ(ui::pageDocument(reader), "<style></style><script></script>");
  files["assets/app.js"] = "go()";
  EXPECT_EQ(ui::pageDocument(reader), "<style></style><script>go()</script>");
}

TEST(BridgeScript, SendsMethodAndArgsOrNullAndRejectsWithTheHostText) {
  const std::string s = ui::bridgeScript("_halvexCall");
  EXPECT_NE(s.find("args: args || null"), std::string::npos);
  EXPECT_NE(s.find("throw new Error(parsed.error)"), std::string::npos);
  EXPECT_NE(s.find("const host = \"_halvexCall\""), std::string::npos);
}

Request request(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

TEST(BrowserHostRules, TokenHostAndOriginAreCheckedBeforeAnyRoute) {
  const std::string token(64, 'a');
  const std::string good = "127.0.0.1:5000";
  struct Case {
    const char* what;
    Request req;
    int status;
    ui::browser::Route route = ui::browser::Route::Page;
  };
  const Case cases[] = {
      {"page", request("GET", "/" + token + "/", {{"Host", good}}), 200, ui::browser::Route::Page},
      {"page with query", request("GET", "/" + token + "/?x=1", {{"host", good}}), 200},
      {"events", request("GET", "/" + token + "/events", {{"Host", good}}), 200, ui::browser::Route::Events},
      {"call", request("POST", "/" + token + "/call/_halvexCall", {{"Host", good}, {"Origin", "http://" + good}}), 200,
       ui::browser::Route::Call},
      {"no token", request("GET", "/", {{"Host", good}}), 403},
      {"token without slash", request("GET", "/" + token, {{"Host", good}}), 403},
      {"wrong token", request("GET", "/" + std::string(64, 'b') + "/", {{"Host", good}}), 403},
      {"longer token", request("GET", "/" + token + "a/", {{"Host", good}}), 403},
      {"no Host", request("GET", "/" + token + "/", {}), 403},
      {"two Hosts", request("GET", "/" + token + "/", {{"Host", good}, {"Host", good}}), 403},
      {"other port", request("GET", "/" + token + "/", {{"Host", "127.0.0.1:5001"}}), 403},
      {"rebinding name", request("GET", "/" + token + "/", {{"Host", "evil.example:5000"}}), 403},
      {"localhost", request("GET", "/" + token + "/", {{"Host", "localhost:5000"}}), 403},
      {"foreign Origin", request("POST", "/" + token + "/call/_halvexCall", {{"Host", good}, {"Origin", "http://evil.example"}}), 403},
      {"https Origin", request("POST", "/" + token + "/call/_halvexCall", {{"Host", good}, {"Origin", "https://" + good}}), 403},
      {"null Origin", request("POST", "/" + token + "/call/_halvexCall", {{"Host", good}, {"Origin", "null"}}), 403},
      {"GET call", request("GET", "/" + token + "/call/_halvexCall", {{"Host", good}}), 405},
      {"POST page", request("POST", "/" + token + "/", {{"Host", good}}), 405},
      {"other file", request("GET", "/" + token + "/app.js", {{"Host", good}}), 404},
      {"dot dot", request("GET", "/" + token + "/../", {{"Host", good}}), 404},
      {"nested call", request("POST", "/" + token + "/call/a/b", {{"Host", good}}), 404},
  };
  for (const auto& c : cases) {
    const auto d = ui::browser::classify(c.req, 5000, token);
    EXPECT_EQ(d.status, c.status) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(d.route, c.route) << c.what;
    }
  }
  EXPECT_EQ(ui::browser::classify(cases[3].req, 5000, token).binding, "_halvexCall");
}

TEST(BrowserHostRules, ConstantTimeCompareAndTokens) {
  EXPECT_TRUE(ui::browser::constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ui::browser::constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ui::browser::constantTimeEqual("abc", "ab"));
  EXPECT_FALSE(ui::browser::constantTimeEqual("", "a"));
  const std::string a = ui::browser::newToken(), b = ui::browser::newToken();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
}

TEST(BrowserHostRules, InitScriptsGoFirstInTheHeadAndEventsCarryEveryLine) {
  EXPECT_EQ(ui::browser::withInitScripts("<html><HEAD lang=x><title>t</title>", {"a()"}),
            "<html><HEAD lang=x><script>\na()\n</script>\n<title>t</title>");
  EXPECT_EQ(ui::browser::withInitScripts("<p>x</p>", {"a()", "b()"}),
            "<script>\na()\n</script>\n<script>\nb()\n</script>\n<p>x</p>");
  EXPECT_EQ(ui::browser::eventFrame("one"), "data: one\n\n");
  EXPECT_EQ(ui::browser::eventFrame("a\nb\r\nc\rd"), "data: a\ndata: b\ndata: c\ndata: d\n\n");
}

TEST(LoopbackRequests, OnlyPlainOriginFormRequestsParse) {
  auto ok = ParseRequestHead("POST /x/call?a=1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length:  3 ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->method, "POST");
  EXPECT_EQ(ok->target, "/x/call?a=1");
  EXPECT_EQ(ok->Header("content-length"), "3");
  for (const char* bad : {"GET http://evil/ HTTP/1.1", "GET / HTTP/2", "GET  / HTTP/1.1", "get / HTTP/1.1",
                          "GET / HTTP/1.1\r\nBad Header: x", "GET / HTTP/1.1\r\n: x", "GET /\x01 HTTP/1.1", ""}) {
    EXPECT_FALSE(ParseRequestHead(bad)) << bad;
  }
}

}  // namespace
}  // namespace halvex
