/*
 * Reads JSON text into a JsonValue tree and writes strings and numbers back as JSON. ParseJson
 * runs a Reader, a recursive descent parser whose methods share one position in the text and move
 * it forward as they accept input. The first failure writes a message with the byte position, and
 * false is then passed up unchanged through the callers. Limits on nesting and on the number of
 * values bound the work one text can cause. JsonString and JsonNumber are independent of the
 * parser and keep their output valid for any input.
 */
#include "tools/page/PageJson.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace redeye::tool::page {

namespace {

// Good for one document, because the position and the value count are never reset. The text is
// only viewed, so it must outlive the reader.
class Reader {
public:
  Reader(std::string_view text, std::string* error) : text_(text), error_(error) {}

  bool Document(JsonValue* value) {
    SkipBlanks();
    // The outermost value has depth 1. Only objects and arrays check the depth, so a plain value
    // inside the deepest allowed array still passes.
    if (!Value(value, 1)) return false;
    SkipBlanks();
    if (position_ != text_.size()) return Fail("text after the value");
    return true;
  }

private:
  // Returns false so that callers can write "return Fail(...)". The error pointer must not be
  // null. Callers that receive false return without failing again, which keeps the first message.
  bool Fail(const char* what) {
    *error_ = std::string("malformed JSON at byte ") + std::to_string(position_) + ": " + what;
    return false;
  }

  void SkipBlanks() {
    while (position_ < text_.size()) {
      char c = text_[position_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++position_;
    }
  }

  bool Literal(std::string_view word) {
    // substr cuts the word short at the end of the text, so "tru" just compares unequal. What
    // follows is left to the caller: "trueish" passes here and Document then fails at byte 4.
    if (text_.substr(position_, word.size()) != word) return Fail("unknown word");
    position_ += word.size();
    return true;
  }

  bool Value(JsonValue* value, int depth) {
    // Containers count as well as their members: [1,2] is three values. The count runs over the
    // whole document, so wide input is limited as well as deep input.
    if (++values_ > kMaxJsonValues) return Fail("too many values");
    if (position_ >= text_.size()) return Fail("a value is missing");
    char c = text_[position_];
    switch (c) {
      case '{': return Object(value, depth);
      case '[': return Array(value, depth);
      case '"': value->kind = JsonValue::Kind::String; return String(&value->text);
      case 't': value->kind = JsonValue::Kind::Bool; value->boolean = true; return Literal("true");
      case 'f': value->kind = JsonValue::Kind::Bool; value->boolean = false; return Literal("false");
      case 'n': value->kind = JsonValue::Kind::Null; return Literal("null");
      // Anything that starts no other value is tried as a number, so a stray letter ends as "not a
      // value".
      default: value->kind = JsonValue::Kind::Number; return Number(&value->number);
    }
  }

  bool Object(JsonValue* value, int depth) {
    if (depth > kMaxJsonDepth) return Fail("nested too deeply");
    value->kind = JsonValue::Kind::Object;
    ++position_;
    SkipBlanks();
    // The only place where '}' may come without a field before it. After a comma the loop insists
    // on a key, so {"a":1,} is refused.
    if (position_ < text_.size() && text_[position_] == '}') { ++position_; return true; }
    while (true) {
      SkipBlanks();
      if (position_ >= text_.size() || text_[position_] != '"') return Fail("a key is missing");
      std::string key;
      if (!String(&key)) return false;
      for (const auto& field : value->fields)
        if (field.key == key) return Fail("a key appears twice");
      SkipBlanks();
      if (position_ >= text_.size() || text_[position_] != ':') return Fail("':' is missing");
      ++position_;
      SkipBlanks();
      // The field is stored first and its value parsed in place. The pointer stays good because
      // nested calls add only to that value's own children, not to this list.
      value->fields.push_back({std::move(key), JsonValue{}});
      if (!Value(&value->fields.back().value, depth + 1)) return false;
      SkipBlanks();
      if (position_ >= text_.size()) return Fail("the object is not closed");
      if (text_[position_] == '}') { ++position_; return true; }
      if (text_[position_] != ',') return Fail("',' or '}' expected");
      ++position_;
    }
  }

  bool Array(JsonValue* value, int depth) {
    if (depth > kMaxJsonDepth) return Fail("nested too deeply");
    value->kind = JsonValue::Kind::Array;
    ++position_;
    SkipBlanks();
    // As with objects, an empty array is recognised only here; in [1,] the ']' after the comma is
    // read as a value and fails.
    if (position_ < text_.size() && text_[position_] == ']') { ++position_; return true; }
    while (true) {
      SkipBlanks();
      value->items.emplace_back();
      if (!Value(&value->items.back(), depth + 1)) return false;
      SkipBlanks();
      if (position_ >= text_.size()) return Fail("the array is not closed");
      if (text_[position_] == ']') { ++position_; return true; }
      if (text_[position_] != ',') return Fail("',' or ']' expected");
      ++position_;
    }
  }

  // The JSON number grammar, checked before from_chars (which is laxer about some forms).
  bool Number(double* number) {
    const size_t start = position_;
    // Moves past a run of digits and returns how many there were; zero lets each caller report its
    // own error.
    auto digits = [&] {
      size_t first = position_;
      while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9') ++position_;
      return position_ - first;
    };
    if (position_ < text_.size() && text_[position_] == '-') ++position_;
    // Taken after the sign, so the leading zero test treats "-012" like "012". A single "0" or
    // "-0" is allowed.
    size_t integerStart = position_;
    size_t integerDigits = digits();
    if (integerDigits == 0) return Fail("not a value");
    if (integerDigits > 1 && text_[integerStart] == '0') return Fail("a number with a leading zero");
    if (position_ < text_.size() && text_[position_] == '.') {
      ++position_;
      if (digits() == 0) return Fail("no digits after '.'");
    }
    if (position_ < text_.size() && (text_[position_] == 'e' || text_[position_] == 'E')) {
      ++position_;
      if (position_ < text_.size() && (text_[position_] == '+' || text_[position_] == '-')) ++position_;
      if (digits() == 0) return Fail("no digits in the exponent");
    }
    // Converts exactly the characters checked above, without regard to the locale. A value too
    // large for a double, such as 1e999, is refused here.
    auto [end, status] = std::from_chars(text_.data() + start, text_.data() + position_, *number);
    if (status != std::errc() || end != text_.data() + position_ || !std::isfinite(*number))
      return Fail("a number out of range");
    return true;
  }

  int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool Hex4(uint32_t* unit) {
    // position_ is never past the end here, so the subtraction cannot wrap.
    if (text_.size() - position_ < 4) return Fail("a short \\u escape");
    *unit = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = HexDigit(text_[position_ + i]);
      if (digit < 0) return Fail("a bad \\u escape");
      *unit = *unit * 16 + static_cast<uint32_t>(digit);
    }
    // Moved only after all four digits are good, so an error names the byte where they begin.
    position_ += 4;
    return true;
  }

  // Expects a code point up to 0x10FFFF that is not a surrogate, which String ensures. The lead
  // byte takes the top bits and each later byte six more: 0xE9 becomes C3 A9.
  static void AppendUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  bool String(std::string* out) {
    ++position_;  // the opening quote
    while (true) {
      if (position_ >= text_.size()) return Fail("the string is not closed");
      // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and
      // would be refused as control characters.
      unsigned char c = static_cast<unsigned char>(text_[position_]);
      if (c == '"') { ++position_; return true; }
      if (c < 0x20) return Fail("a control character in a string");
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        ++position_;
        continue;
      }
      ++position_;
      if (position_ >= text_.size()) return Fail("the string is not closed");
      char escape = text_[position_++];
      switch (escape) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          uint32_t unit = 0;
          if (!Hex4(&unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return Fail("a lone low surrogate");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            uint32_t low = 0;
            if (text_.substr(position_, 2) != "\\u") return Fail("a lone high surrogate");
            position_ += 2;
            if (!Hex4(&low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return Fail("a lone high surrogate");
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(unit, out);
          break;
        }
        default: return Fail("an unknown escape");
      }
    }
  }

  std::string_view text_;
  std::string* error_;
  size_t position_ = 0;
  size_t values_ = 0;
};

// Length of the valid UTF-8 sequence at text[i], or 0.
size_t Utf8Length(std::string_view text, size_t i) {
  // The index must be inside the text. ASCII bytes also give 0, so JsonString asks only about
  // bytes from 0x80 up.
  unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  uint32_t minimum = 0;
  uint32_t code = 0;
  // The lead byte sets the length and the smallest code that needs it. C0 and C1 are left out
  // because they could only start overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) { length = 2; code = lead & 0x1F; minimum = 0x80; }
  else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; code = lead & 0x0F; minimum = 0x800; }
  else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; code = lead & 0x07; minimum = 0x10000; }
  else return 0;
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800), surrogates (ED A0 80 gives 0xD800) and
  // codes past the Unicode range.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

// The result points into this value and lasts only as long as it stays unchanged. A value without
// fields gives null, whatever its kind.
const JsonValue* JsonValue::Find(std::string_view key) const {
  for (const auto& field : fields)
    if (field.key == key) return &field.value;
  return nullptr;
}

// The old content of value is dropped first. After a failure it may hold the part parsed so far,
// so use it only when this returns true; error is written only on failure.
bool ParseJson(std::string_view text, JsonValue* value, std::string* error) {
  *value = JsonValue{};
  Reader reader(text, error);
  return reader.Document(value);
}

// The result includes the surrounding quotes, so callers can join it directly into a JSON text.
std::string JsonString(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t length = Utf8Length(text, i);
      if (length == 0) {
        // Just one byte is replaced and skipped, so good text right after a broken sequence is
        // kept.
        out += "\xef\xbf\xbd";  // U+FFFD
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

std::string JsonNumber(double number) {
  // JSON has no way to write infinity or NaN, so they become null.
  if (!std::isfinite(number)) return "null";
  char buffer[64];
  // Writes the shortest digits that read back as the same double (0.1 stays "0.1"), with a point
  // in any locale. No terminating zero is added, so the string is cut at result.ptr.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  return std::string(buffer, result.ptr);
}

}  // namespace redeye::tool::page
