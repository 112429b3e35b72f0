/*
 * Turns the raw parts of a request (JSON body, query values, Cookie, Host, Origin, token) into
 * checked values or a refusal. The body readers share one path: ReadObject limits the size and
 * parses, OnlyKeys rejects unexpected fields, then each field is checked for kind and range. A
 * pasted parameter text ends up as the same EditBody that a list of clicks gives. Readers that
 * fill an EditBody or ViewRect work on a local result and hand it over as their last step, so
 * after a refusal the caller's object is unchanged. No state is kept between calls.
 */
#include "tools/page/PageRequests.h"

#include <cmath>

#include "tools/eyes/EyeMarks.h"
#include "tools/page/PageJson.h"

namespace redeye::tool::page {

namespace {

// Always returns false, so a reader can set its message and leave in a single return statement.
bool Refuse(std::string* error, std::string message) {
  *error = std::move(message);
  return false;
}

bool ReadObject(std::string_view body, JsonValue* value, std::string* error) {
  // Checked before parsing, so an oversized body costs no parser work; exactly 65536 bytes still
  // passes.
  if (body.size() > kMaxBodyBytes) return Refuse(error, "the request body is too long");
  // ParseJson has already put its own message in *error, so none is set here.
  if (!ParseJson(body, value, error)) return false;
  if (value->kind != JsonValue::Kind::Object) return Refuse(error, "the request body must be a JSON object");
  return true;
}

// Only the keys a request may carry; a misspelt key is an error, not ignored.
bool OnlyKeys(const JsonValue& object, std::initializer_list<std::string_view> keys, std::string* error) {
  // Missing keys are not noticed here; the readers check for those themselves. With an empty key
  // list only an empty object passes, which ReadEmptyBody relies on.
  for (const auto& field : object.fields) {
    bool known = false;
    for (std::string_view key : keys) known = known || field.key == key;
    // The name comes from the request, so it is cut to 40 bytes to keep the message short.
    if (!known) return Refuse(error, "unknown field \"" + field.key.substr(0, 40) + "\"");
  }
  return true;
}

bool ReadDarken(const JsonValue& object, int* darken, std::string* error) {
  const JsonValue* value = object.Find("darken");
  if (value == nullptr) return Refuse(error, "\"darken\" is missing");
  // The floor test takes 40 and 40.0 but refuses 40.5. The range is settled before the cast below,
  // so the value always fits an int.
  if (value->kind != JsonValue::Kind::Number || value->number != std::floor(value->number) || value->number < 0 ||
      value->number > 100)
    return Refuse(error, "\"darken\" must be a whole number from 0 to 100");
  *darken = static_cast<int>(value->number);
  return true;
}

bool ReadExact(const JsonValue& object, bool* exact, std::string* error) {
  const JsonValue* value = object.Find("exact");
  // Leaves *exact untouched, so the caller must have set the default; both callers pass a fresh
  // EditBody, where it is false.
  if (value == nullptr) return true;
  if (value->kind != JsonValue::Kind::Bool) return Refuse(error, "\"exact\" must be true or false");
  *exact = value->boolean;
  return true;
}

}  // namespace

bool ReadEditBody(std::string_view body, int32_t width, int32_t height, EditBody* edit, std::string* error) {
  JsonValue value;
  // The || stops at the first refusal, so *error tells of the check that failed first.
  if (!ReadObject(body, &value, error) || !OnlyKeys(value, {"marks", "darken", "exact"}, error)) return false;
  const JsonValue* marks = value.Find("marks");
  if (marks == nullptr || marks->kind != JsonValue::Kind::Array)
    return Refuse(error, "\"marks\" must be a list of [column, row] pairs");
  if (marks->items.size() > kMaxMarks) return Refuse(error, "too many marks (at most " + std::to_string(kMaxMarks) + ")");
  EditBody result;
  for (size_t i = 0; i < marks->items.size(); ++i) {
    const JsonValue& item = marks->items[i];
    if (item.kind != JsonValue::Kind::Array || item.items.size() != 2 ||
        item.items[0].kind != JsonValue::Kind::Number || item.items[1].kind != JsonValue::Kind::Number)
      return Refuse(error, "mark " + std::to_string(i + 1) + " must be a [column, row] pair of numbers");
    MarkPosition mark{item.items[0].number, item.items[1].number};
    // Upper bounds are exclusive: in a picture 100 wide, column 99.9 is inside and 100 is not.
    // Writing it as "not inside" also refuses a NaN, for which each comparison is false.
    if (!(mark.column >= 0 && mark.column < width && mark.row >= 0 && mark.row < height))
      return Refuse(error, "mark " + std::to_string(i + 1) + " lies outside the " + std::to_string(width) + "x" +
                               std::to_string(height) + " picture");
    result.marks.push_back(mark);
  }
  if (!ReadDarken(value, &result.darken, error) || !ReadExact(value, &result.exact, error)) return false;
  *edit = std::move(result);
  return true;
}

bool MarksFromParamText(const std::string& text, int32_t width, int32_t height, std::vector<MarkPosition>* marks,
                        std::string* error) {
  std::vector<EyePoint> points;
  if (!ReadParamTextAsFilter(text, &points))
    return Refuse(error, "this is not a parameter text the filter takes; it looks like "
                         "\"REDE NUM2 PT0.25,0.40 PT0.70,0.35;\"");
  if (points.size() > kMaxMarks) return Refuse(error, "the parameter text holds too many points");
  std::vector<MarkPosition> result;
  for (size_t i = 0; i < points.size(); ++i) {
    int32_t column = 0, row = 0;
    // The seed is checked against the picture even when EngineSeed succeeds, so what follows can
    // count on a real pixel.
    if (!EngineSeed(width, points[i].x, &column) || !EngineSeed(height, points[i].y, &row) || column < 0 ||
        column >= width || row < 0 || row >= height)
      return Refuse(error, "point " + std::to_string(i + 1) + " of the parameter text falls outside this picture");
    // Column 12 becomes 12.5, the middle of that pixel. The largest result is width - 0.5, so
    // these marks also meet the bounds ReadEditBody sets.
    result.push_back({column + 0.5, row + 0.5});
  }
  *marks = std::move(result);
  return true;
}

bool ReadParamsBody(std::string_view body, int32_t width, int32_t height, EditBody* edit, std::string* error) {
  JsonValue value;
  if (!ReadObject(body, &value, error) || !OnlyKeys(value, {"paramText", "darken", "exact"}, error)) return false;
  const JsonValue* text = value.Find("paramText");
  if (text == nullptr || text->kind != JsonValue::Kind::String) return Refuse(error, "\"paramText\" must be a string");
  // Measured before trimming, so surrounding blanks count towards the limit.
  if (text->text.size() > kMaxParamTextBytes) return Refuse(error, "the parameter text is too long");
  // A copied text often comes with a line break or blanks around it.
  std::string trimmed = text->text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' ' ||
                              trimmed.back() == '\t'))
    trimmed.pop_back();
  // A text of blanks only is already empty after the loop above; find_first_not_of then gives npos
  // and the erase removes nothing.
  size_t start = trimmed.find_first_not_of(" \t\r\n");
  trimmed.erase(0, start == std::string::npos ? trimmed.size() : start);
  EditBody result;
  if (!MarksFromParamText(trimmed, width, height, &result.marks, error)) return false;
  if (!ReadDarken(value, &result.darken, error) || !ReadExact(value, &result.exact, error)) return false;
  *edit = std::move(result);
  return true;
}

namespace {

bool ReadCoordinate(const std::optional<std::string>& text, const char* name, int32_t* value, std::string* error) {
  // Nine digits at most means 999999999 at most, which fits an int32_t, so stoi can neither
  // overflow nor throw. Allowing digits only also rules out signs, blanks and decimals.
  if (!text || text->empty() || text->size() > 9 || text->find_first_not_of("0123456789") != std::string::npos)
    return Refuse(error, std::string("\"") + name + "\" must be a whole number of pixels");
  *value = std::stoi(*text);
  return true;
}

}  // namespace

bool ReadViewQuery(const std::optional<std::string>& x, const std::optional<std::string>& y,
                   const std::optional<std::string>& w, const std::optional<std::string>& h, int32_t width,
                   int32_t height, ViewRect* rect, std::string* error) {
  ViewRect result;
  if (!ReadCoordinate(x, "x", &result.x, error) || !ReadCoordinate(y, "y", &result.y, error) ||
      !ReadCoordinate(w, "w", &result.width, error) || !ReadCoordinate(h, "h", &result.height, error))
    return false;
  // The room left is found by subtraction because x + width could overflow. The earlier x and y
  // tests keep the differences positive: with a picture 100 wide and x = 90, a width of 10 passes
  // and 11 is refused.
  if (result.width == 0 || result.height == 0 || result.x >= width || result.y >= height ||
      result.width > width - result.x || result.height > height - result.y)
    return Refuse(error, "the rectangle must lie inside the picture");
  // Multiplied in 64 bits, since a 50000 x 50000 rectangle has 2500000000 pixels, more than an
  // int32_t holds.
  if (int64_t{result.width} * result.height > kMaxViewPixels) return Refuse(error, "the rectangle is too large");
  *rect = result;
  return true;
}

bool ReadEmptyBody(std::string_view body, std::string* error) {
  if (body.empty()) return true;
  JsonValue value;
  if (!ReadObject(body, &value, error)) return false;
  return OnlyKeys(value, {}, error);
}

std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  std::optional<std::string> found;
  size_t start = 0;
  // When no further ';' is found, end is the header's size and start becomes one more than that,
  // which ends the loop. An empty header gives one empty pair, which has no '=' and is passed
  // over.
  while (start <= header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view pair = header.substr(start, end - start);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
    // Only the first '=' separates name from value, so a value may itself contain '='.
    size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      if (found) return std::nullopt;  // twice: someone else set one too; trust neither
      found = std::string(pair.substr(equals + 1));
    }
    start = end + 1;
  }
  return found;
}

// The whole text is compared, so a missing port, another port or anything after the port is
// refused.
bool HostAllowed(std::string_view host, uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

bool OriginAllowed(std::string_view origin, uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
}

bool TokenMatches(std::string_view presented, std::string_view token) {
  // An empty token matches nothing, not even an empty presented one. Equal sizes also keep the
  // index below within both texts.
  if (presented.size() != token.size() || token.empty()) return false;
  unsigned char difference = 0;
  // Differences are gathered with OR and the loop has no early exit, so it takes as many steps for
  // a mismatch in the first byte as in the last.
  for (size_t i = 0; i < token.size(); ++i)
    difference |= static_cast<unsigned char>(presented[i] ^ token[i]);
  return difference == 0;
}

}  // namespace redeye::tool::page
