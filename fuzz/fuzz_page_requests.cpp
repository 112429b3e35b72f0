// Any bytes through the readers of the edit page's server: the JSON reader,
// the bodies of every state-changing request, a pasted parameter text, the
// view query, and the Cookie, Host and Origin checks. The first byte picks the reader and, for
// the bodies, the picture's size.
//
// Checks: nothing crashes, hangs or reads out of bounds; an accepted edit
// holds at most kMaxMarks marks, every one inside the picture, and a darken
// amount from 0 to 100; any bytes written as a JSON string read back as one
// string, which is written again as the same literal.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/page/PageJson.h"
#include "tools/page/PageRequests.h"

namespace {

using namespace redeye::tool::page;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_page_requests: %s\n", what);
    std::abort();
  }
}

void CheckEdit(const EditBody& edit, int32_t width, int32_t height) {
  Check(edit.marks.size() <= kMaxMarks, "more marks than the limit");
  Check(edit.darken >= 0 && edit.darken <= 100, "darken out of range");
  for (const MarkPosition& mark : edit.marks)
    Check(mark.column >= 0 && mark.column < width && mark.row >= 0 && mark.row < height, "a mark outside");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const int32_t width = 1 + (selector >> 3) * 97;
  const int32_t height = 1 + (selector >> 3) * 61;
  std::string error;
  EditBody edit;
  switch (selector & 7) {
    case 0: {
      JsonValue value;
      if (!ParseJson(text, &value, &error)) Check(!error.empty(), "a refusal without a message");
      break;
    }
    case 1:
      if (ReadEditBody(text, width, height, &edit, &error)) CheckEdit(edit, width, height);
      break;
    case 2:
      if (ReadParamsBody(text, width, height, &edit, &error)) CheckEdit(edit, width, height);
      break;
    case 3:
      if (MarksFromParamText(std::string(text), width, height, &edit.marks, &error)) CheckEdit(edit, width, height);
      break;
    case 4: {
      ReadEmptyBody(text, &error);
      // The same bytes as the four values of a view query, split at '&'.
      std::optional<std::string> parts[4];
      size_t start = 0;
      for (int i = 0; i < 4 && start <= text.size(); ++i) {
        size_t end = std::min(text.find('&', start), text.size());
        parts[i] = std::string(text.substr(start, end - start));
        start = end + 1;
      }
      ViewRect rect;
      if (ReadViewQuery(parts[0], parts[1], parts[2], parts[3], width, height, &rect, &error))
        Check(rect.width > 0 && rect.height > 0 && rect.x + int64_t{rect.width} <= width &&
                  rect.y + int64_t{rect.height} <= height && int64_t{rect.width} * rect.height <= kMaxViewPixels,
              "a view rectangle outside the picture");
      break;
    }
    case 5: {
      std::optional<std::string> value = CookieValue(text, "redeye_token_8080");
      if (value) Check(value->size() < text.size(), "a cookie value longer than the header");
      HostAllowed(text, 8080);
      OriginAllowed(text, 8080);
      TokenMatches(text, "0123456789abcdef0123456789abcdef");
      break;
    }
    default: {
      // Writing then reading a string gives one string back.
      JsonValue value;
      Check(ParseJson(JsonString(text), &value, &error), "a written string that does not read back");
      Check(value.kind == JsonValue::Kind::String, "a written string read as something else");
      Check(JsonString(value.text) == JsonString(text), "a string that changed on the way back");
      break;
    }
  }
  return 0;
}
