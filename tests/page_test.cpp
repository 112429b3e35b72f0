// The request handling of `redeye edit`'s page: the strict body readers, the
// gate every request passes (Host, token, Origin), the session's edits and
// history, saving through the fix command's code, and a real server that
// keeps answering after malformed requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/cli/Canvas.h"
#include "tools/cli/Commands.h"
#include "tools/cli/DemoPortrait.h"
#include "tools/files/AtomicFile.h"
#include "tools/files/ImageFile.h"
#include "tools/page/PageApi.h"
#include "tools/page/PageJson.h"
#include "tools/page/PageRequests.h"
#include "tools/page/PageServer.h"
#include "tools/page/PageSession.h"

namespace redeye::tool::page {
namespace {

// --- the body readers ------------------------------------------------------

struct JsonCase {
  const char* text;
  bool accepted;
  const char* about;
};

TEST(PageJson, AcceptsStrictJsonOnly) {
  const JsonCase cases[] = {
      {R"({"a":[1,-2.5e3,true,false,null,"x\u00e9\ud83d\ude00"]})", true, "every kind of value"},
      {" {} ", true, "blanks around the value"},
      {"", false, "nothing"},
      {"{", false, "an object not closed"},
      {"{\"a\":1,}", false, "a trailing comma"},
      {"[1,]", false, "a trailing comma in an array"},
      {"{\"a\":1,\"a\":2}", false, "a key twice"},
      {"{a:1}", false, "a bare key"},
      {"[01]", false, "a leading zero"},
      {"[1.]", false, "no digits after the point"},
      {"[.5]", false, "no digits before the point"},
      {"[1e]", false, "an empty exponent"},
      {"[+1]", false, "a plus sign"},
      {"[1e999]", false, "a number out of range"},
      {"[NaN]", false, "not a number"},
      {"[\"\x01\"]", false, "a control character in a string"},
      {"[\"\\x\"]", false, "an unknown escape"},
      {"[\"\\ud800\"]", false, "a lone high surrogate"},
      {"[\"\\udc00\"]", false, "a lone low surrogate"},
      {"{} {}", false, "text after the value"},
      {"[[[[[[[[[[1]]]]]]]]]]", false, "nested too deeply"},
      {"/* c */ {}", false, "a comment"},
      {"tru", false, "a cut word"},
  };
  for (const JsonCase& test : cases) {
    JsonValue value;
    std::string error;
    // The error text is printed with the description, so a case that is refused by mistake shows
    // the parser's reason.
    EXPECT_EQ(ParseJson(test.text, &value, &error), test.accepted) << test.about << ": " << error;
  }
}

TEST(PageJson, RefusesMoreValuesThanTheLimit) {
  std::string many = "[";
  // Writes one element more than the limit, each as short as a value can be, so it is the count
  // that has to stop the parser.
  for (size_t i = 0; i < kMaxJsonValues + 1; ++i) many += i ? ",0" : "0";
  many += "]";
  JsonValue value;
  std::string error;
  EXPECT_FALSE(ParseJson(many, &value, &error));
}

TEST(PageJson, WritesValidStringsForAnyBytes) {
  EXPECT_EQ(JsonString("a\"b\\c\n\x7f"), "\"a\\\"b\\\\c\\u000a\\u007f\"");
  EXPECT_EQ(JsonString("\xc3\xa9"), "\"\xc3\xa9\"");         // valid UTF-8 passes
  // Each byte that is not part of valid UTF-8 becomes one U+FFFD, the bytes EF BF BD. 0xC3 is the
  // start of a two-byte character whose second byte never comes, so two bad bytes give two
  // replacements.
  EXPECT_EQ(JsonString("\xff\xc3"), "\"\xef\xbf\xbd\xef\xbf\xbd\"");  // invalid bytes do not
  EXPECT_EQ(JsonNumber(0.1), "0.1");
  // JSON has no spelling for NaN, so null is written to keep the document readable by a strict
  // parser.
  EXPECT_EQ(JsonNumber(NAN), "null");
}

struct EditCase {
  const char* body;
  bool accepted;
  const char* about;
};

// The picture is 100 by 50 for every case. Positions are fractional and the right and bottom edges
// do not belong to it: column 99.5 is accepted and column 100 is refused. Darken has to be a whole
// number of at most 100, and it cannot be left out, while `exact` can.
TEST(ReadEditBody, TakesMarksInsideThePictureAndADarkenAmount) {
  const EditCase cases[] = {
      {R"({"marks":[[10,20],[99.5,49.9]],"darken":40})", true, "two marks"},
      {R"({"marks":[],"darken":0})", true, "no marks"},
      {R"({"darken":0,"marks":[[0,0]]})", true, "keys in any order"},
      {R"({"marks":[[100,20]],"darken":0})", false, "a column past the right edge"},
      {R"({"marks":[[-0.5,20]],"darken":0})", false, "a negative column"},
      {R"({"marks":[[10]],"darken":0})", false, "a pair with one number"},
      {R"({"marks":[[10,20,30]],"darken":0})", false, "three numbers"},
      {R"({"marks":[["10",20]],"darken":0})", false, "a number as text"},
      {R"({"marks":[[10,20]]})", false, "no darken"},
      {R"({"marks":[[10,20]],"darken":101})", false, "darken above 100"},
      {R"({"marks":[[10,20]],"darken":2.5})", false, "darken not whole"},
      {R"({"marks":[[10,20]],"darken":0,"exact":true})", true, "marks kept where clicked"},
      {R"({"marks":[[10,20]],"darken":0,"exact":1})", false, "exact not true or false"},
      {R"({"marks":[[10,20]],"darken":0,"mark":1})", false, "an unknown key"},
      {R"({"marks":{"a":1},"darken":0})", false, "marks not a list"},
      {R"([1,2])", false, "not an object"},
  };
  for (const EditCase& test : cases) {
    EditBody edit;
    std::string error;
    EXPECT_EQ(ReadEditBody(test.body, 100, 50, &edit, &error), test.accepted) << test.about << ": " << error;
    if (!test.accepted) {
      // Every refusal must carry a reason, since the text is what the caller has to report.
      EXPECT_FALSE(error.empty()) << test.about;
    }
  }
  // The table only checks whether a body is accepted, so one body is read again to check what was
  // stored: the order of the marks, their fractions and the darken amount.
  EditBody edit;
  std::string error;
  ASSERT_TRUE(ReadEditBody(R"({"marks":[[10,20],[99.5,49.9]],"darken":40})", 100, 50, &edit, &error));
  ASSERT_EQ(edit.marks.size(), 2u);
  EXPECT_EQ(edit.marks[1], (MarkPosition{99.5, 49.9}));
  EXPECT_EQ(edit.darken, 40);
}

TEST(ReadEditBody, RefusesMoreMarksThanTheLimit) {
  std::string body = R"({"darken":0,"marks":[)";
  // The loop includes kMaxMarks, so the body holds one mark too many. All of them lie inside the
  // picture, which leaves the count as the only ground for refusal.
  for (size_t i = 0; i <= kMaxMarks; ++i) body += i ? ",[1,1]" : "[1,1]";
  body += "]}";
  EditBody edit;
  std::string error;
  EXPECT_FALSE(ReadEditBody(body, 100, 50, &edit, &error));
}

TEST(ReadParamsBody, TurnsAStoredTextIntoMarksOnTheSeedPixels) {
  EditBody edit;
  std::string error;
  // The filter seeds at trunc(width * x): 0.25 * 200 = 50, 0.5 * 100 = 50; 0.755 read as a float
  // is a little less, so 200 times it truncates to 150.
  ASSERT_TRUE(ReadParamsBody(R"({"paramText":" REDE NUM2 PT0.25,0.5 PT0.755,0.1;\n","darken":0})", 200, 100, &edit,
                             &error))
      << error;
  ASSERT_EQ(edit.marks.size(), 2u);
  // Half a pixel is added to the seed pixel so that the mark sits at its centre. Column trunc(0.25
  // * 200) = 50 becomes 50.5, and truncating the mark leads back to pixel 50.
  EXPECT_EQ(edit.marks[0], (MarkPosition{50.5, 50.5}));
  EXPECT_EQ(edit.marks[1], (MarkPosition{150.5, 10.5}));
  EXPECT_FALSE(ReadParamsBody(R"({"paramText":"REDE NUM2 PT0.25,0.5;","darken":0})", 200, 100, &edit, &error))
      << "a count the points do not match";
  EXPECT_FALSE(ReadParamsBody(R"({"paramText":"REDE NUM1 PT1.5,0.5;","darken":0})", 200, 100, &edit, &error))
      << "a point outside the picture";
  EXPECT_FALSE(ReadParamsBody(R"({"paramText":7,"darken":0})", 200, 100, &edit, &error));
}

TEST(ReadEmptyBody, TakesNothingOrTheEmptyObject) {
  std::string error;
  // Requests without arguments may be sent with no body or with an empty object. Anything else is
  // refused rather than ignored, even a valid but empty list.
  EXPECT_TRUE(ReadEmptyBody("", &error));
  EXPECT_TRUE(ReadEmptyBody("{}", &error));
  EXPECT_FALSE(ReadEmptyBody("{\"a\":1}", &error));
  EXPECT_FALSE(ReadEmptyBody("[]", &error));
}

TEST(ReadViewQuery, TakesARectangleInsideThePicture) {
  struct Case {
    const char *x, *y, *w, *h;
    bool accepted;
    const char* about;
  };
  // A rectangle may end exactly at the edge: 99 + 1 = 100 is accepted for a width of 100, while 0
  // + 101 is not. The numbers must be plain decimal digits, so signs, fractions and hexadecimal
  // are refused before any range is checked.
  const Case cases[] = {
      {"0", "0", "100", "50", true, "the whole picture"},
      {"99", "49", "1", "1", true, "the last pixel"},
      {"0", "0", "101", "50", false, "one column too wide"},
      {"100", "0", "1", "1", false, "starting past the edge"},
      {"0", "0", "0", "5", false, "empty"},
      {"-1", "0", "5", "5", false, "a sign"},
      {"1.5", "0", "5", "5", false, "a decimal"},
      {"0x1", "0", "5", "5", false, "hexadecimal"},
      {"", "0", "5", "5", false, "an empty value"},
      {nullptr, "0", "5", "5", false, "a value missing"},
      {"0", "0", "99999999999", "5", false, "a number too long"},
  };
  for (const Case& test : cases) {
    // Keeps a parameter that is missing apart from one that is present but empty. Both are
    // refused, but they reach the reader as different values.
    auto text = [](const char* value) { return value ? std::optional<std::string>(value) : std::nullopt; };
    ViewRect rect;
    std::string error;
    EXPECT_EQ(ReadViewQuery(text(test.x), text(test.y), text(test.w), text(test.h), 100, 50, &rect, &error),
              test.accepted)
        << test.about;
  }
  ViewRect rect;
  std::string error;
  // The rectangle lies fully inside a 5000 by 5000 picture, so only the limit on the 25,000,000
  // pixels it covers can refuse it.
  EXPECT_FALSE(ReadViewQuery("0", "0", "5000", "5000", 5000, 5000, &rect, &error)) << "more than the pixel limit";
}

TEST(RequestHeaders, CookieHostAndOriginMustNameThisServerExactly) {
  EXPECT_EQ(CookieValue("a=1; t=abc; b=2", "t"), "abc");
  EXPECT_EQ(CookieValue("t=abc", "t"), "abc");
  // The whole cookie name has to match. A search for "t=" anywhere in the header would wrongly
  // find it in "tt=abc".
  EXPECT_EQ(CookieValue("tt=abc", "t"), std::nullopt);
  EXPECT_EQ(CookieValue("t=abc; t=abd", "t"), std::nullopt) << "two values: trust neither";
  EXPECT_TRUE(HostAllowed("127.0.0.1:8080", 8080));
  EXPECT_TRUE(HostAllowed("localhost:8080", 8080));
  // The header is compared as a whole, so the port, the letter case and a trailing blank all
  // count. Checking only the start would let "localhost:8080.evil.example" through.
  for (const char* host : {"127.0.0.1", "127.0.0.1:8081", "evil.example:8080", "localhost:8080.evil.example",
                           "LOCALHOST:8080", "127.0.0.1:8080 ", "[::1]:8080", ""})
    EXPECT_FALSE(HostAllowed(host, 8080)) << host;
  EXPECT_TRUE(OriginAllowed("http://127.0.0.1:8080", 8080));
  EXPECT_TRUE(OriginAllowed("http://localhost:8080", 8080));
  // An origin consists of scheme, host and port without a path, so even a trailing slash makes it
  // a different text. "null" is what browsers send for pages without an origin of their own.
  for (const char* origin : {"null", "http://127.0.0.1:8081", "https://127.0.0.1:8080", "http://evil.example",
                             "http://127.0.0.1:8080/", ""})
    EXPECT_FALSE(OriginAllowed(origin, 8080)) << origin;
  EXPECT_TRUE(TokenMatches("abc", "abc"));
  EXPECT_FALSE(TokenMatches("abd", "abc"));
  EXPECT_FALSE(TokenMatches("ab", "abc"));
  // Two empty tokens do not match although they are equal, so a server whose token was never set
  // lets nobody in.
  EXPECT_FALSE(TokenMatches("", ""));
}

TEST(NewToken, Is128RandomBitsInHex) {
  std::string first = NewToken();
  std::string second = NewToken();
  // Each hexadecimal digit holds 4 bits, so 128 bits take 32 digits.
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, second);
}

// --- a session on the demo portrait ---------------------------------------------

class PageFixture : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be an array that can be
    // changed and not a pointer to a literal.
    char folder[] = "/tmp/redeye-page-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    photo_ = folder_ + "/portrait.png";
    DemoPortrait portrait = DrawDemoPortrait();
    eyes_ = portrait.eyes;
    // The portrait is written to disk because a session opens its photo by path. PNG loses
    // nothing, so the eyes are found exactly where they were drawn.
    WriteFileAtomically(photo_, EncodeImage(ImageFromCanvas(portrait.picture), ImageFormat::Png, {}, photo_));
    session_ = std::make_unique<PageSession>(SessionOptions{photo_, "", false});
    // The api works on the session made just before it. It is also declared after session_, so it
    // is destroyed first.
    api_ = std::make_unique<PageApi>(*session_, kToken, kPort);
  }
  // Removes the folder with all that a test saved next to the photo.
  void TearDown() override { std::system(("rm -rf " + folder_).c_str()); }

  // Builds a request that passes the whole gate: right Host, right cookie name, right token. A
  // test for a refusal then changes one field, so that field must be the cause.
  PageRequest Get(const std::string& path) const {
    PageRequest request;
    request.method = "GET";
    request.path = path;
    request.host = "127.0.0.1:" + std::to_string(kPort);
    request.cookie = api_->CookieName() + "=" + kToken;
    return request;
  }
  // A change needs an Origin on top of what Get supplies.
  PageRequest Post(const std::string& path, const std::string& body) const {
    PageRequest request = Get(path);
    request.method = "POST";
    request.origin = "http://127.0.0.1:" + std::to_string(kPort);
    request.body = body;
    return request;
  }
  // The offset moves the first mark sideways and the second one down, so a test can click beside
  // the eyes as a user would. With 0 both marks sit on the drawn centres.
  std::string MarksBody(int offset) const {
    return "{\"marks\":[[" + std::to_string(eyes_[0].column + offset) + "," + std::to_string(eyes_[0].row) + "],[" +
           std::to_string(eyes_[1].column) + "," + std::to_string(eyes_[1].row + offset) + "]],\"darken\":0}";
  }
  static std::string ReadBytes(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
  }

  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
  // Nothing listens on this port. The requests go straight to Handle, and the number only has to
  // agree with the one in Host and Origin.
  static constexpr uint16_t kPort = 43210;
  std::string folder_;
  std::string photo_;
  std::vector<PixelPoint> eyes_;
  std::unique_ptr<PageSession> session_;
  std::unique_ptr<PageApi> api_;
};

TEST_F(PageFixture, GateRefusesWhatDoesNotComeFromThePage) {
  struct Case {
    const char* about;
    PageRequest request;
    int status;
  };
  const std::string body = MarksBody(0);
  std::vector<Case> cases;
  cases.push_back({"the page with the cookie", Get("/"), 200});
  cases.push_back({"the state with the cookie", Get("/api/state"), 200});
  PageRequest noToken = Get("/api/state");
  noToken.cookie.reset();
  cases.push_back({"no token at all", noToken, 403});
  // Copied from the request without a cookie, so it shows that the token in the query is enough by
  // itself.
  PageRequest queryToken = noToken;
  queryToken.queryToken = kToken;
  cases.push_back({"the token in the query", queryToken, 200});
  PageRequest wrongQuery = noToken;
  // Only the last digit differs from the real token, so a comparison that stops early would let it
  // pass.
  wrongQuery.queryToken = "0123456789abcdef0123456789abcdee";
  cases.push_back({"a wrong token in the query", wrongQuery, 403});
  PageRequest wrongCookie = Get("/api/state");
  wrongCookie.cookie = api_->CookieName() + "=x";
  cases.push_back({"a wrong cookie", wrongCookie, 403});
  PageRequest otherPortCookie = Get("/api/state");
  // The token is right but the name is not. Cookies are shared between ports of one host, so each
  // session looks only for the cookie under its own name.
  otherPortCookie.cookie = std::string("redeye_token_1=") + kToken;
  cases.push_back({"another session's cookie name", otherPortCookie, 403});
  PageRequest rebound = Get("/api/state");
  // A foreign name can be made to resolve to this machine, and the browser then sends that name in
  // Host. The request must be refused although its cookie is valid.
  rebound.host = "attacker.example:" + std::to_string(kPort);
  cases.push_back({"a rebound host name", rebound, 403});
  PageRequest noHost = Get("/api/state");
  noHost.host.reset();
  cases.push_back({"no Host", noHost, 403});
  PageRequest noOrigin = Post("/api/edit", body);
  // The token alone does not allow a change: a POST must also say which page it comes from.
  noOrigin.origin.reset();
  cases.push_back({"a change without Origin", noOrigin, 403});
  PageRequest foreignOrigin = Post("/api/edit", body);
  foreignOrigin.origin = "http://attacker.example";
  cases.push_back({"a change from another site", foreignOrigin, 403});
  cases.push_back({"a malformed body", Post("/api/edit", "{\"marks\":[[1,2]"), 400});
  // The portrait is 640 pixels wide, so 640 is the first column outside it.
  cases.push_back({"a mark outside the picture", Post("/api/edit", "{\"marks\":[[640,2]],\"darken\":0}"), 400});
  // A body of blanks would be malformed as well, so the answer 413 instead of 400 shows that the
  // size is checked before the text is read.
  cases.push_back({"an oversized body", Post("/api/edit", std::string(kMaxBodyBytes + 1, ' ')), 413});
  cases.push_back({"a body on undo", Post("/api/undo", "{\"x\":1}"), 400});
  PageRequest put = Post("/api/edit", body);
  put.method = "PUT";
  cases.push_back({"another method", put, 405});
  // A known action called with the wrong method gives 405, while a path that does not exist gives
  // 404.
  cases.push_back({"GET of an action", Get("/api/edit"), 405});
  cases.push_back({"an unknown page", Get("/../../etc/passwd"), 404});
  PageRequest view = Get("/api/view");
  view.x = "0";
  view.y = "0";
  view.w = "64";
  view.h = "48";
  cases.push_back({"a part of the photo", view, 200});
  // Starting at column 0, a width of 641 reaches one column past the photo. The copy made for the
  // case above keeps its width of 64.
  view.w = "641";
  cases.push_back({"a part reaching past the photo", view, 400});
  cases.push_back({"an unknown action", Post("/api/delete", "{}"), 404});
  for (const Case& test : cases) {
    PageResponse response = api_->Handle(test.request);
    EXPECT_EQ(response.status, test.status) << test.about << ": " << response.body;
    if (response.status >= 400) {
      EXPECT_NE(response.body.find("\"error\":"), std::string::npos) << test.about;
    }
  }
  // The accepted requests in the table only read, so the version must still be the one the session
  // started with.
  EXPECT_EQ(session_->Version(), 1u) << "no refused request changed the session";
}

TEST_F(PageFixture, FirstPageLoadSetsAStrictHttpOnlyCookieAndAPolicy) {
  PageRequest request = Get("/");
  // The first visit has no cookie yet and brings the token in the address. The answer sets the
  // cookie that later requests are recognised by.
  request.cookie.reset();
  request.queryToken = kToken;
  PageResponse response = api_->Handle(request);
  ASSERT_EQ(response.status, 200);
  std::string cookie, policy;
  for (const auto& [name, value] : response.headers) {
    if (name == "Set-Cookie") cookie = value;
    if (name == "Content-Security-Policy") policy = value;
  }
  // HttpOnly keeps the cookie out of reach of scripts, and SameSite=Strict stops the browser from
  // sending it with requests started by other sites. The whole text is compared, so a changed
  // attribute fails the test.
  EXPECT_EQ(cookie, api_->CookieName() + "=" + kToken + "; HttpOnly; SameSite=Strict; Path=/");
  // With this default the browser loads nothing that the rest of the policy does not name.
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(response.body.find("data-role=\"photo\""), std::string::npos);
}

TEST_F(PageFixture, EditsRunTheSharedEditAndUndoRedoWalkTheHistory) {
  PageResponse edited = api_->Handle(Post("/api/edit", MarksBody(0)));
  ASSERT_EQ(edited.status, 200) << edited.body;
  JsonValue state;
  std::string error;
  // This has to be an assertion that ends the test, because the lines below use the results of
  // Find without testing them for null.
  ASSERT_TRUE(ParseJson(edited.body, &state, &error)) << error;
  ASSERT_EQ(state.Find("eyes")->items.size(), 2u);
  for (const JsonValue& eye : state.Find("eyes")->items) EXPECT_EQ(eye.Find("status")->text, "corrected");
  EXPECT_EQ(state.Find("tiles")->items.size(), 2u) << "one corrected tile per eye";
  EXPECT_TRUE(state.Find("canUndo")->boolean);
  const std::string text = state.Find("paramText")->text;
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(text.rfind("REDE NUM2 ", 0), 0u) << text;

  // Clearing the marks is an edit like any other and adds a step to the history. Undo therefore
  // returns to the two marks, and redo leads to the empty list again, after which nothing is left
  // to redo.
  ASSERT_EQ(api_->Handle(Post("/api/edit", "{\"marks\":[],\"darken\":0}")).status, 200);
  PageResponse undone = api_->Handle(Post("/api/undo", "{}"));
  ASSERT_TRUE(ParseJson(undone.body, &state, &error));
  EXPECT_EQ(state.Find("marks")->items.size(), 2u);
  EXPECT_TRUE(state.Find("canRedo")->boolean);
  PageResponse redone = api_->Handle(Post("/api/redo", ""));
  ASSERT_TRUE(ParseJson(redone.body, &state, &error));
  EXPECT_EQ(state.Find("marks")->items.size(), 0u);
  EXPECT_FALSE(state.Find("canRedo")->boolean);
  EXPECT_TRUE(state.Find("tiles")->items.empty());

  // Polling with the current version costs nothing and says so.
  PageRequest poll = Get("/api/state");
  // Passing the version the caller already has lets the server answer with a short note instead of
  // the whole state.
  poll.since = std::to_string(session_->Version());
  EXPECT_EQ(api_->Handle(poll).body, "{\"unchanged\":true}");
}

TEST_F(PageFixture, PastedParameterTextBecomesTheMarks) {
  PageResponse pasted =
      api_->Handle(Post("/api/params", "{\"paramText\":\"REDE NUM1 PT0.41,0.443;\",\"darken\":0}"));
  ASSERT_EQ(pasted.status, 200) << pasted.body;
  JsonValue state;
  std::string error;
  ASSERT_TRUE(ParseJson(pasted.body, &state, &error));
  ASSERT_EQ(state.Find("marks")->items.size(), 1u);
  EXPECT_EQ(state.Find("marks")->items[0].items[0].number, 262.5);  // trunc(640 * 0.41f) + 0.5
  // Well-formed JSON whose text is not parameter text is refused like a malformed body, with 400.
  EXPECT_EQ(api_->Handle(Post("/api/params", "{\"paramText\":\"hello\",\"darken\":0}")).status, 400);
}

TEST_F(PageFixture, SaveWritesWhatFixWritesAndNeverReplacesAFileItDidNotMake) {
  const std::string output = session_->Output();
  EXPECT_EQ(output, folder_ + "/portrait-fixed.png");
  PageResponse nothing = api_->Handle(Post("/api/save", "{}"));
  // 409 says that the request itself is fine but does not suit the state of the session, here one
  // without marks.
  EXPECT_EQ(nothing.status, 409) << "nothing to save without marks";

  ASSERT_EQ(api_->Handle(Post("/api/edit", MarksBody(2))).status, 200);
  PageResponse saved = api_->Handle(Post("/api/save", "{}"));
  ASSERT_EQ(saved.status, 200) << saved.body;

  FixOptions fix;
  fix.input = photo_;
  fix.output = folder_ + "/by-fix.png";
  fix.quiet = true;
  // The same positions that MarksBody(2) sends: the first column and the second row are moved by
  // 2. Page and command thus get equal input, and their files can be compared byte for byte.
  fix.marks = {{eyes_[0].column + 2.0, double(eyes_[0].row), "a"}, {double(eyes_[1].column), eyes_[1].row + 2.0, "b"}};
  std::ostringstream report, errors;
  ASSERT_EQ(RunFix(fix, report, errors), kExitSuccess) << errors.str();
  EXPECT_EQ(ReadBytes(output), ReadBytes(fix.output));

  // The session's own file may be saved again; a file that was there before may not.
  EXPECT_EQ(api_->Handle(Post("/api/save", "{}")).status, 200);
  // This session is given the file that RunFix has just written as its output. It did not make
  // that file itself, so it has to refuse to save there.
  PageSession other(SessionOptions{photo_, fix.output, false});
  PageApi otherApi(other, kToken, kPort);
  const std::string before = ReadBytes(fix.output);
  ASSERT_EQ(otherApi.Handle(Post("/api/edit", MarksBody(0))).status, 200);
  PageResponse refused = otherApi.Handle(Post("/api/save", "{}"));
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body.find("already exists"), std::string::npos) << refused.body;
  // The refusal must come before anything is written, so the old content has to be intact.
  EXPECT_EQ(ReadBytes(fix.output), before);
}

TEST_F(PageFixture, FailedSaveSaysWhyAndKeepsTheMarks) {
  // The missing folder does not matter when the session is made or when marks are set. It only
  // shows when the file is written.
  PageSession session(SessionOptions{photo_, folder_ + "/no-such-folder/out.png", false});
  PageApi api(session, kToken, kPort);
  ASSERT_EQ(api.Handle(Post("/api/edit", MarksBody(0))).status, 200);
  PageResponse failed = api.Handle(Post("/api/save", "{}"));
  EXPECT_EQ(failed.status, 409);
  EXPECT_NE(failed.body.find("Not saved"), std::string::npos) << failed.body;
  JsonValue state;
  std::string error;
  ASSERT_TRUE(ParseJson(session.StateJson(), &state, &error));
  // A failed save leaves the edit in place, so the user can try again without setting the marks
  // once more.
  EXPECT_EQ(state.Find("marks")->items.size(), 2u);
}

TEST_F(PageFixture, SuggestionsAreTheRedEyesOfThePhoto) {
  const std::string json = session_->SuggestionsJson();
#if REDEYE_HAVE_SUGGESTIONS
  // One {"column":..,"row":..} per red pupil of the portrait, at its centre.
  std::vector<std::pair<double, double>> found;
  // Walks through the text from one "column" key to the next and reads the number pair there.
  // Starting the next search at `at + 1` keeps it from finding the same key again.
  for (size_t at = json.find("\"column\":"); at != std::string::npos; at = json.find("\"column\":", at + 1)) {
    double column = 0, row = 0;
    ASSERT_EQ(std::sscanf(json.c_str() + at, "\"column\":%lf,\"row\":%lf", &column, &row), 2) << json;
    found.emplace_back(column, row);
  }
  // Equal counts rule out extra suggestions, and the loop below then asks for one within 3 pixels
  // of each drawn eye.
  ASSERT_EQ(found.size(), eyes_.size()) << json;
  for (const PixelPoint& eye : eyes_) {
    bool near = false;
    for (const auto& [column, row] : found) near = near || std::hypot(column - eye.column, row - eye.row) <= 3.0;
    EXPECT_TRUE(near) << json;
  }
  EXPECT_EQ(api_->Handle(Get("/api/suggestions")).body, "[]");  // this api was given no source
#else
  // A build without the detector still answers with a valid, empty list.
  EXPECT_EQ(json, "[]");
#endif
}

TEST(EditPlanCache, ReusedPlansGiveTheSameEdit) {
  DemoPortrait portrait = DrawDemoPortrait();
  DecodedImage image = ImageFromCanvas(portrait.picture);
  // The view holds a pointer into the pixels of `image`, so the image has to stay alive and
  // unchanged for all runs below.
  PictureView view{image.width, image.height, image.pixels.data()};
  for (bool exact : {false, true}) {
    EditRequest fresh;
    fresh.exact = exact;
    fresh.marks = {{portrait.eyes[0].column + 3.0, portrait.eyes[0].row - 2.0, "a"},
                   {portrait.eyes[1].column - 2.0, portrait.eyes[1].row + 3.0, "b"}};
    // The reference result comes from a request without a cache, for each setting of `exact`
    // separately.
    EditResult expected = RunEdit(view, fresh);
    EditRequest cached = fresh;
    cached.planCache = MakeEditPlanCache();
    // Leaving out the second mark for the first run puts only one plan in the cache. The next run
    // then has to mix a stored plan with a new one, and the run after that can use two stored
    // ones.
    cached.marks.pop_back();
    RunEdit(view, cached);  // plans the first mark
    cached.marks = fresh.marks;
    for (int run = 0; run < 2; ++run) {  // the first mark's plan reused, then both
      EditResult result = RunEdit(view, cached);
      // The pixels have to be identical, not merely close: a stored plan may save time but must
      // not change the result.
      EXPECT_EQ(result.pixels, expected.pixels) << exact;
      EXPECT_EQ(result.paramText, expected.paramText) << exact;
      ASSERT_EQ(result.eyes.size(), 2u);
      for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(result.eyes[i].status, expected.eyes[i].status);
        EXPECT_EQ(result.eyes[i].column, expected.eyes[i].column);
        EXPECT_EQ(result.eyes[i].redLeft, expected.eyes[i].redLeft);
      }
    }
  }
}

TEST(PageSessionPhoto, UnreadablePhotoFailsBeforeServing) {
  // The constructor reads the photo and throws, so a bad path is reported before there is a
  // session to serve.
  EXPECT_THROW(PageSession(SessionOptions{"/nonexistent/photo.jpg", "", false}), ImageFileError);
  // Only a dot in the last part of the path starts an extension, so the one in "b.c" is ignored.
  // An existing extension keeps its letter case, and without one the format supplies it. The
  // leading dot of ".hidden" belongs to the name.
  EXPECT_EQ(DefaultOutputPath("a/b.c/photo.JPG", ImageFormat::Jpeg), "a/b.c/photo-fixed.JPG");
  EXPECT_EQ(DefaultOutputPath("a/b.c/photo", ImageFormat::Jpeg), "a/b.c/photo-fixed.jpg");
  EXPECT_EQ(DefaultOutputPath(".hidden", ImageFormat::Png), ".hidden-fixed.png");
}

// --- the real server ------------------------------------------------------------

// Sends raw bytes and returns what came back before the server closed or 2 s passed.
std::string Exchange(uint16_t port, const std::string& bytes, bool halfClose = false) {
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection gives an empty answer, which the start-up loop of the server test takes
  // as a sign to try again.
  if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(socket);
    return "";
  }
  // The timeout applies to each recv call, so a server that keeps the connection open but sends
  // nothing cannot hold up the test.
  timeval timeout{2, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. The server may also close early, for
    // example on a body that is too large. MSG_NOSIGNAL turns that into an error return instead of
    // a signal that ends the program, and the reply can still be read.
    ssize_t n = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Closes only the sending direction. The server sees the end of the request, while its answer
  // can still arrive.
  if (halfClose) shutdown(socket, SHUT_WR);
  std::string answer;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = recv(socket, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  close(socket);
  return answer;
}

TEST_F(PageFixture, ServerKeepsAnsweringAfterMalformedRequests) {
  // Port 0 lets the system choose a free port, which keeps parallel test runs apart. The number is
  // read back through Port.
  PageServer server(*session_, 0);
  std::thread serving([&server] { server.Serve(); });
  const std::string port = std::to_string(server.Port());
  // "Connection: close" makes the server end the connection after its reply. Otherwise Exchange
  // would wait for its timeout each time.
  const std::string good = "GET /api/state?token=" + server.Token() + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                           "\r\nConnection: close\r\n\r\n";
  // Wait for the listener (Serve runs on its own thread).
  std::string answer;
  // Up to 100 attempts with pauses of 20 ms give the listener about 2 seconds to come up.
  for (int attempt = 0; attempt < 100 && answer.empty(); ++attempt) {
    answer = Exchange(server.Port(), good);
    if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "[" << answer.substr(0, 300) << "]";

  // Stops before the blank line that ends the headers, so each case can add its own Content-Length
  // and body. The malformed body is exactly the 5 bytes it announces and arrives complete, while
  // the cut one announces 50 bytes and sends 2.
  const std::string post = "POST /api/edit?token=" + server.Token() + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                           "\r\nOrigin: http://127.0.0.1:" + port + "\r\nConnection: close\r\n";
  // Requests a client cuts short are sent half-closed, so the server sees the end at once.
  const struct {
    const char* about;
    std::string bytes;
    bool cut;
    const char* status;  // the reply's first line starts so; empty: any (or none)
  } cases[] = {
      {"garbage", "\x01\x02 nonsense\r\n\r\n", true, ""},
      {"an endless header", "GET / HTTP/1.1\r\nX: " + std::string(100000, 'a'), true, ""},
      {"a body over the limit", post + "Content-Length: 1000000\r\n\r\n" + std::string(1000000, ' '), false,
       "HTTP/1.1 413"},
      {"a malformed body", post + "Content-Length: 5\r\n\r\n{\"a\":", false, "HTTP/1.1 400"},
      {"a cut body", post + "Content-Length: 50\r\n\r\n{}", true, ""},
      {"a bad content length", post + "Content-Length: -1\r\n\r\n", true, ""},
      {"no token", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n",
       false, "HTTP/1.1 403"},
  };
  for (const auto& test : cases) {
    std::string reply = Exchange(server.Port(), test.bytes, test.cut);
    if (*test.status) {
      EXPECT_EQ(reply.rfind(test.status, 0), 0u) << test.about << ": " << reply.substr(0, 200);
    }
    // A good request after every bad one shows which of them, if any, stopped the server from
    // answering.
    EXPECT_EQ(Exchange(server.Port(), good).rfind("HTTP/1.1 200", 0), 0u) << "after " << test.about;
  }
  // The session is shared with the server, so an unchanged version shows that none of the broken
  // edits was applied.
  EXPECT_EQ(session_->Version(), 1u);
  // Serve returns only after Stop, so joining first would wait forever. The thread must be joined
  // before `server` goes out of scope, because it uses it by reference.
  server.Stop();
  serving.join();
}

}  // namespace
}  // namespace redeye::tool::page
