// Serving the page over HTTP on 127.0.0.1 only, with cpp-httplib. The server
// turns each request into a PageRequest for PageApi and writes back its reply;
// it adds nothing of its own but the size limit on bodies (413 before the body
// is read) and replies for requests the library itself refuses.
#ifndef REDEYE_TOOLS_PAGE_PAGESERVER_H
#define REDEYE_TOOLS_PAGE_PAGESERVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/page/PageApi.h"
#include "tools/page/PageSession.h"

namespace redeye::tool::page {

class PageServer {
public:
  // Binds 127.0.0.1:port (any free port when 0). Throws std::runtime_error when it cannot.
  PageServer(PageSession& session, uint16_t port);
  ~PageServer();

  uint16_t Port() const;
  const std::string& Token() const;
  // http://127.0.0.1:PORT/?token=TOKEN
  std::string Url() const;

  // Where /api/suggestions gets its list (see PageApi::SetSuggestions). Call before Serve.
  void SetSuggestions(SuggestionFeed feed);

  // Serves until Stop(); returns false when the server failed.
  bool Serve();
  // Makes Serve return; callable from any thread.
  void Stop();

private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace redeye::tool::page

#endif
