// What the page's server reads from a request, each reader strict and
// bounded: the bodies of the state-changing requests (marks and darken, a
// pasted parameter text, save), and the parts of the headers the server's
// checks rest on (token in the query or cookie, Host, Origin).
//
// None of them throws or allocates more than a small multiple of its input;
// every refusal comes with a message that can go back to the page as it is.
// They need no server and no photo, so the fuzz targets and unit tests drive
// them alone.
#ifndef REDEYE_TOOLS_PAGE_PAGEREQUESTS_H
#define REDEYE_TOOLS_PAGE_PAGEREQUESTS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace redeye::tool::page {

// Bodies longer than this are refused with 413 before they are read.
inline constexpr size_t kMaxBodyBytes = 64 * 1024;
// More marks than any photo needs; a list longer than this is refused.
inline constexpr size_t kMaxMarks = 200;
// A parameter text longer than this is not one the page made.
inline constexpr size_t kMaxParamTextBytes = 16 * 1024;

// A mark in picture pixels (as a viewer shows the picture), decimals allowed.
struct MarkPosition {
  double column = 0.0;
  double row = 0.0;
  bool operator==(const MarkPosition&) const = default;
};

// POST /api/edit: {"marks": [[column, row], ...], "darken": 0..100, "exact": false}
// ("exact" may be left out). Every mark must lie inside the width x height picture.
struct EditBody {
  std::vector<MarkPosition> marks;
  int darken = 0;
  bool exact = false;  // keep the marks where clicked (fix --exact)
};
bool ReadEditBody(std::string_view body, int32_t width, int32_t height, EditBody* edit, std::string* error);

// POST /api/params: {"paramText": "REDE NUM..;", "darken": 0..100, "exact": false}; the text's points become marks
// at the pixels where the filter seeds them in a width x height picture.
bool ReadParamsBody(std::string_view body, int32_t width, int32_t height, EditBody* edit, std::string* error);

// The marks a parameter text seeds in a width x height picture (the centre of
// each seed pixel). False when the filter would not take the text or a point
// falls outside the picture.
bool MarksFromParamText(const std::string& text, int32_t width, int32_t height, std::vector<MarkPosition>* marks,
                        std::string* error);

// GET /api/view?x=&y=&w=&h=: a rectangle of the picture (plain decimal
// integers, inside the width x height picture, at most kMaxViewPixels).
inline constexpr int64_t kMaxViewPixels = int64_t{4096} * 4096;
struct ViewRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};
bool ReadViewQuery(const std::optional<std::string>& x, const std::optional<std::string>& y,
                   const std::optional<std::string>& w, const std::optional<std::string>& h, int32_t width,
                   int32_t height, ViewRect* rect, std::string* error);

// A body that must be the empty object (POST /api/undo, /api/redo, /api/save); an empty body is taken too.
bool ReadEmptyBody(std::string_view body, std::string* error);

// The value of the cookie `name` in a Cookie header ("a=1; b=2"), if present once.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);

// A Host header naming this server: "127.0.0.1:PORT" or "localhost:PORT", exactly.
bool HostAllowed(std::string_view host, uint16_t port);

// An Origin header naming this server: "http://127.0.0.1:PORT" or "http://localhost:PORT".
bool OriginAllowed(std::string_view origin, uint16_t port);

// Compares a presented token with the real one in time independent of where they differ.
bool TokenMatches(std::string_view presented, std::string_view token);

}  // namespace redeye::tool::page

#endif
