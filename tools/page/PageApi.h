// The page's request handling, apart from the HTTP library: a request as the
// server saw it in, the reply out. Every request passes the same gate first:
//   1. Host must name this server (127.0.0.1:PORT or localhost:PORT): a page
//      of another site that rebinds its name to 127.0.0.1 is refused (403).
//   2. The token must come with it, in the query (?token=) or in the cookie
//      the first page load sets (HttpOnly, SameSite=Strict) (403 otherwise).
//   3. A state-changing request (POST) must also carry an Origin header
//      naming this server (403 otherwise).
// Bodies are read by the strict readers of PageRequests.h (400 on a
// malformed one, 413 on one over kMaxBodyBytes). Only GET and POST exist.
//
// Routes: GET / (the page), /page.js, /page.css, /api/state[?since=V],
// /api/rendition, /api/view?x=&y=&w=&h=, /api/suggestions; POST /api/edit, /api/params, /api/undo,
// /api/redo, /api/save.
#ifndef REDEYE_TOOLS_PAGE_PAGEAPI_H
#define REDEYE_TOOLS_PAGE_PAGEAPI_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/page/PageSession.h"

namespace redeye::tool::page {

struct PageRequest {
  std::string method;                      // "GET", "POST", ...
  std::string path;                        // without the query
  std::optional<std::string> queryToken;   // ?token=, when given exactly once
  std::optional<std::string> since;        // ?since=, when given
  std::optional<std::string> x, y, w, h;   // ?x=&y=&w=&h= of /api/view, each when given once
  std::optional<std::string> host;         // the headers, when present
  std::optional<std::string> origin;
  std::optional<std::string> cookie;
  std::string body;
};

struct PageResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Suggested marks for the photo, as a JSON array of {"column","row","radius"}
// objects (picture pixels, like marks); the page draws them dashed until the
// user accepts them, which adds them as marks.
using SuggestionFeed = std::function<std::string()>;

class PageApi {
public:
  PageApi(PageSession& session, std::string token, uint16_t port);

  PageResponse Handle(const PageRequest& request);

  // Where suggestions come from; without one, /api/suggestions answers [].
  void SetSuggestions(SuggestionFeed source) { suggestions_ = std::move(source); }

  // The name of the cookie holding the token (per port, so two sessions do not clash).
  std::string CookieName() const;

private:
  PageResponse Route(const PageRequest& request, bool tokenInQuery);

  PageSession& session_;
  std::string token_;
  uint16_t port_;
  SuggestionFeed suggestions_;
};

// A reply with status and a JSON {"error": message} body.
PageResponse ErrorResponse(int status, const std::string& message);

// 32 hexadecimal digits from the operating system's random source (128 bits).
// Throws std::runtime_error when the source cannot be read.
std::string NewToken();

}  // namespace redeye::tool::page

#endif
