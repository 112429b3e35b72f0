/*
 * Connects cpp-httplib to PageApi. The constructor binds the port, makes the token, creates the
 * PageApi that needs both, and registers one handler for all paths; Serve then blocks in the
 * library's loop until Stop. For each request the handler copies the needed parts into a
 * PageRequest and the PageResponse back out. The session is held by reference and must outlive the
 * server.
 */
#include "tools/page/PageServer.h"

#include <stdexcept>

#include <httplib.h>

#include "tools/page/PageApi.h"
#include "tools/page/PageJson.h"
#include "tools/page/PageRequests.h"

namespace redeye::tool::page {

namespace {

// A header that is absent or sent more than once gives nullopt, so PageApi never gets one of
// several conflicting values.
std::optional<std::string> OneHeader(const httplib::Request& request, const char* name) {
  if (request.get_header_value_count(name) != 1) return std::nullopt;
  return request.get_header_value(name);
}

std::optional<std::string> OneParam(const httplib::Request& request, const char* name) {
  if (request.get_param_value_count(name) != 1) return std::nullopt;
  return request.get_param_value(name);
}

}  // namespace

// The handlers registered on server keep a raw pointer to *api, so both live here together and api
// must not be replaced once serving has begun.
struct PageServer::Parts {
  httplib::Server server;
  std::unique_ptr<PageApi> api;
  uint16_t port = 0;
  std::string token;
};

PageServer::PageServer(PageSession& session, uint16_t port) : parts_(std::make_unique<Parts>()) {
  httplib::Server& server = parts_->server;
  int bound = 0;
  if (port == 0) {
    bound = server.bind_to_any_port("127.0.0.1");
  } else if (server.bind_to_port("127.0.0.1", port)) {
    bound = port;
  }
  // bound is still 0 when bind_to_port failed, and the library reports a failed bind_to_any_port
  // with a negative number.
  if (bound <= 0 || bound > 65535)
    throw std::runtime_error(port == 0 ? std::string("cannot listen on 127.0.0.1")
                                       : "cannot listen on 127.0.0.1:" + std::to_string(port) +
                                             " (in use?); give another --port or leave it out");
  // With port 0 the system picks the number, so PageApi can only be created after binding.
  parts_->port = static_cast<uint16_t>(bound);
  parts_->token = NewToken();
  parts_->api = std::make_unique<PageApi>(session, parts_->token, parts_->port);
  // The default feed; SetSuggestions replaces it.
  parts_->api->SetSuggestions([&session] { return session.SuggestionsJson(); });

  server.set_payload_max_length(kMaxBodyBytes);
  // Seconds, then microseconds: a stalled client gives up its connection after 5 seconds.
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  PageApi* api = parts_->api.get();
  auto handler = [api](const httplib::Request& in, httplib::Response& out) {
    PageRequest request;
    request.method = in.method;
    request.path = in.path;
    request.queryToken = OneParam(in, "token");
    request.since = OneParam(in, "since");
    request.x = OneParam(in, "x");
    request.y = OneParam(in, "y");
    request.w = OneParam(in, "w");
    request.h = OneParam(in, "h");
    request.host = OneHeader(in, "Host");
    request.origin = OneHeader(in, "Origin");
    request.cookie = OneHeader(in, "Cookie");
    request.body = in.body;
    PageResponse response = api->Handle(request);
    out.status = response.status;
    for (const auto& [name, value] : response.headers) out.set_header(name, value);
    out.set_content(response.body, response.contentType.c_str());
  };
  // The pattern matches every path, so PageApi decides what an unknown path or an unsuitable
  // method gets.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server.Patch(".*", handler);
  server.Options(".*", handler);
  // Requests the library refuses itself (a malformed request line, a body over the limit) get a message too.
  server.set_error_handler([](const httplib::Request&, httplib::Response& out) {
    // The library also calls this for error replies the handler made; those with a body are kept
    // as PageApi wrote them.
    if (!out.body.empty()) return;
    std::string message = out.status == 413 ? "the request body is too long"
                          : "the request was refused (HTTP status " + std::to_string(out.status) + ")";
    out.set_content("{\"error\":" + JsonString(message) + "}", "application/json");
  });
  // The exception's own text is left out of the reply.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& out, std::exception_ptr) {
    out.status = 500;
    out.set_content("{\"error\":\"internal error\"}", "application/json");
  });
}

// Defined here because unique_ptr needs the complete Parts to destroy it, and the header only
// declares that type.
PageServer::~PageServer() = default;

uint16_t PageServer::Port() const { return parts_->port; }
const std::string& PageServer::Token() const { return parts_->token; }
std::string PageServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(parts_->port) + "/?token=" + parts_->token;
}

void PageServer::SetSuggestions(SuggestionFeed feed) { parts_->api->SetSuggestions(std::move(feed)); }

// Uses the port bound in the constructor, so Url is already valid before this is called.
bool PageServer::Serve() { return parts_->server.listen_after_bind(); }
void PageServer::Stop() { parts_->server.stop(); }

}  // namespace redeye::tool::page
