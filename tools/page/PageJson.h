// The little JSON the page and its server exchange: a strict reader for
// request bodies and helpers to write replies.
//
// The reader takes RFC 8259 JSON and nothing more: no comments, no trailing
// commas, no leading zeros, no duplicate keys, no text after the value. It
// refuses input nested deeper than kMaxJsonDepth or holding more than
// kMaxJsonValues values, so a hostile body costs at most linear time and a
// bounded amount of memory on top of its own size.
#ifndef REDEYE_TOOLS_PAGE_PAGEJSON_H
#define REDEYE_TOOLS_PAGE_PAGEJSON_H

#include <string>
#include <string_view>
#include <vector>

namespace redeye::tool::page {

inline constexpr int kMaxJsonDepth = 8;
inline constexpr size_t kMaxJsonValues = 4096;

struct JsonField;

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0.0;
  std::string text;                                       // String
  std::vector<JsonValue> items;                           // Array
  std::vector<JsonField> fields;                          // Object, in the order given

  // The field's value, or null when the object has no such field.
  const JsonValue* Find(std::string_view key) const;
};

struct JsonField {
  std::string key;
  JsonValue value;
};

// Reads one JSON value filling the whole text. Returns false with a short
// message in *error (saying where) when the text is not such a value.
bool ParseJson(std::string_view text, JsonValue* value, std::string* error);

// `text` as a JSON string literal, quotes included; bytes that are not valid
// UTF-8 become U+FFFD so the reply is always valid JSON. Reading the literal
// back and writing it again gives the same literal.
std::string JsonString(std::string_view text);

// A finite number in the shortest form that reads back the same; "null" otherwise.
std::string JsonNumber(double number);

}  // namespace redeye::tool::page

#endif
