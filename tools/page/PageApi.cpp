/*
 * Turns one parsed page request into one reply. Handle refuses requests that fail the host, token,
 * origin or body size tests, passes the rest to Route, and adds the common headers to whatever
 * comes back. Route tries the embedded assets first and then the API paths, calling the
 * PageSession for state, pictures and changes. Bad input becomes a 400 reply, while exceptions
 * thrown during routing become a 500.
 */
#include "tools/page/PageApi.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/random.h>

#include "tools/page/PageAssets.h"
#include "tools/page/PageJson.h"
#include "tools/page/PageRequests.h"

namespace redeye::tool::page {

namespace {

// Handle calls this once, after the reply is chosen, so refusals carry these headers as well as
// normal pages.
void AddCommonHeaders(PageResponse* response) {
  response->headers.emplace_back("Cache-Control", "no-store");
  response->headers.emplace_back("X-Content-Type-Options", "nosniff");
  response->headers.emplace_back("Referrer-Policy", "no-referrer");
  response->headers.emplace_back("X-Frame-Options", "DENY");
}

// The body must already be valid JSON. Status 200 and the JSON content type come from
// PageResponse's defaults.
PageResponse JsonResponse(std::string body) {
  PageResponse response;
  response.body = std::move(body);
  return response;
}

}  // namespace

// JsonString adds the quotes and escapes the message, so one holding quotes or line breaks still
// gives valid JSON.
PageResponse ErrorResponse(int status, const std::string& message) {
  PageResponse response;
  response.status = status;
  response.body = "{\"error\":" + JsonString(message) + "}";
  return response;
}

std::string NewToken() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked for, so the loop continues from what is filled.
    // A call interrupted by a signal is simply repeated.
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("cannot read the system's random source (") + std::strerror(errno) + ")");
    }
    filled += static_cast<size_t>(got);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    // High half first: the byte 0xa7 becomes "a7", so 16 bytes give 32 digits.
    token += kHex[byte >> 4];
    token += kHex[byte & 15];
  }
  return token;
}

// Only a reference to the session is kept, so the session must outlive this object.
PageApi::PageApi(PageSession& session, std::string token, uint16_t port)
    : session_(session), token_(std::move(token)), port_(port) {}

// Browsers share cookies between the ports of one host, so the port has to be in the name: port
// 8080 uses redeye_token_8080.
std::string PageApi::CookieName() const { return "redeye_token_" + std::to_string(port_); }

PageResponse PageApi::Handle(const PageRequest& request) {
  PageResponse response;
  if (!request.host || !HostAllowed(*request.host, port_)) {
    response = ErrorResponse(403, "this server answers only to 127.0.0.1:" + std::to_string(port_) +
                                      " or localhost:" + std::to_string(port_));
  } else {
    // Kept apart from the cookie result because Route sets the cookie only when the query held the
    // token.
    bool tokenInQuery = request.queryToken && TokenMatches(*request.queryToken, token_);
    std::optional<std::string> cookieToken;
    if (request.cookie) cookieToken = CookieValue(*request.cookie, CookieName());
    bool tokenInCookie = cookieToken && TokenMatches(*cookieToken, token_);
    // Either place is enough: the first load brings the token in the address, and later requests
    // bring it in the cookie.
    if (!tokenInQuery && !tokenInCookie) {
      response = ErrorResponse(403, "open the page with the address redeye edit printed (it holds the token)");
    } else if (request.method == "POST" && (!request.origin || !OriginAllowed(*request.origin, port_))) {
      response = ErrorResponse(403, "changes are taken only from this server's own page");
    } else if (request.body.size() > kMaxBodyBytes) {
      response = ErrorResponse(413, "the request body is too long");
    } else {
      try {
        // Routing runs inside the try block so that a failure costs one reply and not the server.
        // Memory exhaustion is caught first to give it a plain message.
        response = Route(request, tokenInQuery);
      } catch (const std::bad_alloc&) {
        response = ErrorResponse(500, "out of memory");
      } catch (const std::exception& error) {
        response = ErrorResponse(500, error.what());
      }
    }
  }
  // Must stay after all the branches; a reply returned earlier would miss the headers.
  AddCommonHeaders(&response);
  return response;
}

PageResponse PageApi::Route(const PageRequest& request, bool tokenInQuery) {
  const std::string& path = request.path;
  if (request.method == "GET") {
    // "/" and "/index.html" both give index.html, and "/page.js" gives page.js. The size test
    // keeps substr(1) from throwing on an empty path.
    std::string name = path == "/" ? "index.html" : path.size() > 1 ? path.substr(1) : "";
    if (const PageAsset* asset = FindPageAsset(name)) {
      PageResponse response;
      response.contentType = std::string(asset->contentType);
      response.body = std::string(asset->bytes);
      if (name == "index.html") {
        // Scripts, styles and connections are limited to this server, so an inline script added to
        // the page would not run; images may also be data: addresses.
        response.headers.emplace_back("Content-Security-Policy",
                                      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                                      "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        // Script cannot read the cookie (HttpOnly), and it is not sent with requests started by
        // other sites (SameSite=Strict). It lets the page's own requests do without the token in
        // their address.
        if (tokenInQuery)
          response.headers.emplace_back("Set-Cookie",
                                        CookieName() + "=" + token_ + "; HttpOnly; SameSite=Strict; Path=/");
      }
      return response;
    }
    if (path == "/api/state") {
      // Compared as text with the decimal version, so a missing or odd value such as "07" just
      // gets the full state.
      if (request.since && *request.since == std::to_string(session_.Version()))
        return JsonResponse("{\"unchanged\":true}");
      return JsonResponse(session_.StateJson());
    }
    if (path == "/api/rendition") {
      PageResponse response;
      response.contentType = "image/jpeg";
      const std::vector<uint8_t>& bytes = session_.Rendition();
      response.body.assign(bytes.begin(), bytes.end());
      return response;
    }
    if (path == "/api/view") {
      ViewRect rect;
      std::string error;
      // The picture size is passed along for reading the rectangle; ViewJpeg runs only when that
      // succeeds.
      if (!ReadViewQuery(request.x, request.y, request.w, request.h, session_.Width(), session_.Height(), &rect, &error))
        return ErrorResponse(400, error);
      PageResponse response;
      response.contentType = "image/jpeg";
      const std::vector<uint8_t> bytes = session_.ViewJpeg(rect);
      response.body.assign(bytes.begin(), bytes.end());
      return response;
    }
    if (path == "/api/suggestions") return JsonResponse(suggestions_ ? suggestions_() : "[]");
    // At most 64 characters of the path are repeated, which keeps the reply short for a long one.
    if (path.rfind("/api/", 0) == 0 && path != "/api/")
      return ErrorResponse(405, "use POST for " + path.substr(0, 64));
    return ErrorResponse(404, "no such page");
  }
  if (request.method == "POST") {
    std::string error;
    if (path == "/api/edit" || path == "/api/params") {
      EditBody edit;
      bool read = path == "/api/edit"
                      ? ReadEditBody(request.body, session_.Width(), session_.Height(), &edit, &error)
                      : ReadParamsBody(request.body, session_.Width(), session_.Height(), &edit, &error);
      if (!read) return ErrorResponse(400, error);
      // Reading can succeed and the session still refuse the edit; both give 400 with the reason.
      // On success the new state is the reply, so the page needs no second request.
      if (!session_.Apply(edit, &error)) return ErrorResponse(400, error);
      return JsonResponse(session_.StateJson());
    }
    if (path == "/api/undo" || path == "/api/redo" || path == "/api/save") {
      // Checked before any of the three actions, so a request with a bad body changes nothing.
      if (!ReadEmptyBody(request.body, &error)) return ErrorResponse(400, error);
      if (path == "/api/undo") session_.Undo();
      if (path == "/api/redo") session_.Redo();
      if (path == "/api/save") {
        SaveOutcome outcome = session_.Save();
        PageResponse response = JsonResponse("{\"saved\":" + std::string(outcome.saved ? "true" : "false") +
                                             ",\"message\":" + JsonString(outcome.message) + "}");
        // A save that did not happen is 409, with the same JSON body, so the page can show the
        // message either way.
        if (!outcome.saved) response.status = 409;
        return response;
      }
      return JsonResponse(session_.StateJson());
    }
    return ErrorResponse(404, "no such action");
  }
  return ErrorResponse(405, "only GET and POST are served");
}

}  // namespace redeye::tool::page
