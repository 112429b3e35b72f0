#include "shell/ParamText.h"

#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "host/String.h"

namespace shell {

namespace {

// White space as isspace knows it in the C locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

bool IsLetterOrDigitOrUnderscore(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `text` starts with `lowerWord` in any letter case. Stops at the
// first difference, so never passes the text's terminating zero.
bool StartsWithIgnoringCase(const char* text, const char* lowerWord) {
  for (; *lowerWord != '\0'; ++text, ++lowerWord) {
    if (LowerAscii(*text) != *lowerWord) return false;
  }
  return true;
}

// True when `text` starts with `word` exactly; stops at the first difference.
bool StartsWith(const char* text, const char* word) {
  for (; *word != '\0'; ++text, ++word) {
    if (*text != *word) return false;
  }
  return true;
}

// Exponent digits, saturated far beyond any exponent that changes a result.
constexpr long long kExponentLimit = 1000000000LL;

// Reads "[+-]digits" at `text` when at least one digit follows the optional
// sign. Returns false (nothing read) otherwise.
bool ReadExponent(const char* text, const char** end, long long* exponent) {
  const char* position = text;
  bool negative = false;
  if (*position == '+' || *position == '-') {
    negative = *position == '-';
    ++position;
  }
  if (!IsDigit(*position)) return false;
  long long value = 0;
  for (; IsDigit(*position); ++position) {
    if (value < kExponentLimit) value = value * 10 + (*position - '0');
  }
  *exponent = negative ? -value : value;
  *end = position;
  return true;
}

// The unsigned number strtoull(text, &end, 0) reads from [begin, end): true
// when it takes all of it. Saturates as strtoull does.
bool ReadWholeUnsignedBaseZero(const char* begin, const char* end, unsigned long long* value) {
  if (begin == end) {
    *value = 0;
    return true;  // strtoull reads nothing and stops at the end: the whole (empty) text
  }
  int base = 10;
  const char* position = begin;
  if (position[0] == '0' && end - begin >= 3 && (position[1] == 'x' || position[1] == 'X') && IsHexDigit(position[2])) {
    base = 16;
    position += 2;
  } else if (position[0] == '0') {
    base = 8;
  }
  unsigned long long result = 0;
  bool overflow = false;
  for (; position != end; ++position) {
    const int digit = base == 16 ? HexDigitValue(*position) : (IsDigit(*position) ? *position - '0' : -1);
    if (digit < 0 || digit >= base) break;
    const unsigned long long limit = std::numeric_limits<unsigned long long>::max();
    if (result > (limit - static_cast<unsigned>(digit)) / static_cast<unsigned>(base)) {
      overflow = true;
    } else {
      result = result * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
  }
  *value = overflow ? std::numeric_limits<unsigned long long>::max() : result;
  return position == end;
}

constexpr uint64_t kQuietNanBits = 0x7FF8000000000000ULL;
constexpr uint64_t kNanPayloadMask = 0x0007FFFFFFFFFFFFULL;

// Largest characters of one formatted value: a double's 309 integer digits,
// sign, point and up to 20 decimals, with room to spare.
constexpr std::size_t kNumberCharacters = 352;

}  // namespace

void* AllocateWithMalloc(std::size_t bytes) { return std::malloc(bytes); }

void TypeCodeCharacters(uint32_t typeCode, char characters[4]) {
  for (int i = 0; i < 4; ++i) characters[i] = static_cast<char>((typeCode >> (8 * i)) & 0xFFu);
}

const char* SetParamsResult(const char* text) {
  if (text == nullptr) return nullptr;
  const char* semicolon = std::strchr(text, ';');
  if (semicolon == nullptr || semicolon[1] == '\0') return nullptr;
  return semicolon;
}

// What atol and atof skip before the digits: white space, then one sign.
static const char* SkipBlanksAndSign(const char* text, bool* negative) {
  while (IsSpace(*text)) ++text;
  *negative = *text == '-';
  if (*text == '+' || *text == '-') ++text;
  return text;
}

long ReadLong(const char* text, const char** end) {
  bool negative = false;
  const char* position = SkipBlanksAndSign(text, &negative);
  if (!IsDigit(*position)) {
    if (end != nullptr) *end = text;
    return 0;
  }
  // The magnitude is gathered unsigned; LONG_MIN's magnitude is LONG_MAX + 1.
  const unsigned long limit =
      negative ? static_cast<unsigned long>(LONG_MAX) + 1u : static_cast<unsigned long>(LONG_MAX);
  unsigned long magnitude = 0;
  bool overflow = false;
  for (; IsDigit(*position); ++position) {
    const unsigned long digit = static_cast<unsigned long>(*position - '0');
    if (overflow || magnitude > (limit - digit) / 10u) {
      overflow = true;
    } else {
      magnitude = magnitude * 10u + digit;
    }
  }
  if (end != nullptr) *end = position;
  if (overflow) return negative ? LONG_MIN : LONG_MAX;
  if (!negative || magnitude == 0) return static_cast<long>(magnitude);
  return -static_cast<long>(magnitude - 1u) - 1;
}

double ReadDouble(const char* text, const char** end) {
  bool negative = false;
  const char* position = SkipBlanksAndSign(text, &negative);
  auto finish = [&](const char* stop, double magnitude) {
    if (end != nullptr) *end = stop;
    return negative ? -magnitude : magnitude;
  };

  if (StartsWithIgnoringCase(position, "inf")) {
    position += 3;
    if (StartsWithIgnoringCase(position, "inity")) position += 5;
    return finish(position, std::numeric_limits<double>::infinity());
  }
  if (StartsWithIgnoringCase(position, "nan")) {
    position += 3;
    uint64_t bits = kQuietNanBits;
    if (*position == '(') {
      const char* sequenceBegin = position + 1;
      const char* sequenceEnd = sequenceBegin;
      while (IsLetterOrDigitOrUnderscore(*sequenceEnd)) ++sequenceEnd;
      if (*sequenceEnd == ')') {
        // A sequence that is wholly one number sets the payload below the quiet bit.
        unsigned long long payload = 0;
        if (ReadWholeUnsignedBaseZero(sequenceBegin, sequenceEnd, &payload)) {
          bits = kQuietNanBits | (payload & kNanPayloadMask);
        }
        position = sequenceEnd + 1;
      }
    }
    return finish(position, std::bit_cast<double>(bits));
  }

  const bool hexadecimal = position[0] == '0' && (position[1] == 'x' || position[1] == 'X') &&
                           (IsHexDigit(position[2]) || (position[2] == '.' && IsHexDigit(position[3])));
  if (!hexadecimal && !(IsDigit(position[0]) || (position[0] == '.' && IsDigit(position[1])))) {
    if (end != nullptr) *end = text;
    return 0.0;
  }

  // Find where the number ends, and the power of its leading digit, which says
  // whether a value out of range is too large or too small.
  const char* digits = hexadecimal ? position + 2 : position;
  const char* scan = digits;
  auto isMantissaDigit = [hexadecimal](char c) { return hexadecimal ? IsHexDigit(c) : IsDigit(c); };
  long long leadingPower = 0;  // power of the first non-zero digit, in digits
  bool seenNonZero = false;
  long long integerDigits = 0;
  for (; isMantissaDigit(*scan); ++scan) {
    if (*scan != '0') seenNonZero = true;
    if (seenNonZero) ++integerDigits;
  }
  if (seenNonZero) leadingPower = integerDigits - 1;
  if (*scan == '.') {
    ++scan;
    long long fractionPlace = 0;
    for (; isMantissaDigit(*scan); ++scan) {
      ++fractionPlace;
      if (!seenNonZero && *scan != '0') {
        seenNonZero = true;
        leadingPower = -fractionPlace;
      }
    }
  }
  long long exponent = 0;
  if (*scan == (hexadecimal ? 'p' : 'e') || *scan == (hexadecimal ? 'P' : 'E')) {
    const char* exponentEnd = nullptr;
    if (ReadExponent(scan + 1, &exponentEnd, &exponent)) scan = exponentEnd;
  }

  double magnitude = 0.0;
  const std::from_chars_result result =
      std::from_chars(digits, scan, magnitude, hexadecimal ? std::chars_format::hex : std::chars_format::general);
  if (!seenNonZero) {
    magnitude = 0.0;  // zero, whatever its exponent
  } else if (result.ec == std::errc::result_out_of_range) {
    // Binary (hexadecimal) or decimal powers: either way far from zero at both limits.
    const long long power = (hexadecimal ? 4 * leadingPower : leadingPower) + exponent;
    magnitude = power > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (result.ec != std::errc() || result.ptr != scan) {
    // Not reached: the scan above accepts only what the conversion reads.
    if (end != nullptr) *end = text;
    return 0.0;
  }
  return finish(scan, magnitude);
}

float RoundToFloat(double value) {
  if (std::isnan(value)) {
    // As the hardware narrows a NaN: sign kept, quiet, top of the payload.
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    const uint32_t narrowed = static_cast<uint32_t>((bits >> 32) & 0x80000000u) | 0x7FC00000u |
                              static_cast<uint32_t>((bits >> 29) & 0x003FFFFFu);
    float result;
    std::memcpy(&result, &narrowed, sizeof result);
    return result;
  }
  // Halfway between the largest float and 2^128 rounds to infinity (ties to even).
  constexpr double kInfinityBound = 0x1.ffffffp127;
  if (value >= kInfinityBound) return std::numeric_limits<float>::infinity();
  if (value <= -kInfinityBound) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

std::size_t FormatFixed(double value, int decimals, char* buffer, std::size_t size) {
  if (size == 0) return 0;
  const char* letters = nullptr;
  if (std::isnan(value)) letters = std::signbit(value) ? "-nan" : "nan";
  if (std::isinf(value)) letters = value < 0 ? "-inf" : "inf";
  if (letters != nullptr) {
    const std::size_t length = std::strlen(letters);
    if (length + 1 > size) return 0;
    std::memcpy(buffer, letters, length + 1);
    return length;
  }
  // Correctly rounded fixed notation; to_chars ignores the locale.
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + size - 1, value, std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) return 0;
  *result.ptr = '\0';
  return static_cast<std::size_t>(result.ptr - buffer);
}

char* WriteParamText(uint32_t typeCode, const redeye::EyePoint* points, uint32_t count, Allocate allocate) {
  if (points == nullptr) count = 0;
  host::TString text;

  char code[5];
  TypeCodeCharacters(typeCode, code);
  code[4] = '\0';
  text += code;

  char piece[3 * kNumberCharacters + 8];
  std::memcpy(piece, " NUM", 4);
  const std::to_chars_result counted = std::to_chars(piece + 4, piece + sizeof piece - 1, count);
  *counted.ptr = '\0';
  text += piece;

  for (uint32_t i = 0; i < count; ++i) {
    const redeye::EyePoint& point = points[i];
    std::size_t length = 0;
    std::memcpy(piece, " PT", 3);
    length = 3;
    length += FormatFixed(point.x, 3, piece + length, kNumberCharacters);
    piece[length++] = ',';
    length += FormatFixed(point.y, 3, piece + length, kNumberCharacters);
    piece[length++] = ',';
    length += FormatFixed(point.extra, 2, piece + length, kNumberCharacters);
    piece[length] = '\0';
    text += piece;
  }
  text += ";";
  if (text.Failed()) return nullptr;

  const std::size_t length = static_cast<std::size_t>(text.Length());
  char* result = static_cast<char*>(allocate(length + 1));
  if (result == nullptr) return nullptr;
  std::memcpy(result, static_cast<char*>(text), length + 1);
  return result;
}

bool ReadParamText(const char* text, uint32_t typeCode, redeye::EyePoint** points, uint32_t* count, Allocate allocate) {
  if (text == nullptr || std::strchr(text, ';') == nullptr) return false;

  char code[4];
  TypeCodeCharacters(typeCode, code);
  for (int i = 0; i < 4; ++i) {
    // A code byte of zero cannot be matched without reading past the text's end.
    if (text[i] != code[i] || text[i] == '\0') return false;
  }
  const char* position = text + 4;
  if (!StartsWith(position, " NUM")) return false;
  position += 4;

  // The count as atol reads it, taken modulo 2^32; the place moves over digits only.
  const uint32_t itemCount = static_cast<uint32_t>(static_cast<unsigned long>(ReadLong(position)));
  while (IsDigit(*position)) ++position;

  if (itemCount == 0) {
    *points = nullptr;
    *count = 0;
    return true;
  }

  // Every item takes at least four characters (" PT" and the ',' after x) before
  // the ';'; a count that cannot fit is refused before anything is allocated.
  const char* stop = std::strchr(position, ';');
  const std::size_t room = stop != nullptr ? static_cast<std::size_t>(stop - position) : std::strlen(position);
  if (itemCount > room / 4 || static_cast<std::size_t>(itemCount) > SIZE_MAX / sizeof(redeye::EyePoint)) return false;

  redeye::EyePoint* records =
      static_cast<redeye::EyePoint*>(allocate(static_cast<std::size_t>(itemCount) * sizeof(redeye::EyePoint)));
  if (records == nullptr) return false;

  // Reads one value at the place, then moves over digits and '.' only.
  auto readValue = [&position]() {
    const float value = RoundToFloat(ReadDouble(position));
    while (IsDigit(*position) || *position == '.') ++position;
    return value;
  };

  for (uint32_t i = 0; i < itemCount; ++i) {
    redeye::EyePoint& record = records[i];
    bool wellFormed = StartsWith(position, " PT");
    if (wellFormed) {
      position += 3;
      record.x = readValue();
      wellFormed = *position == ',';
    }
    if (wellFormed) {
      ++position;
      record.y = readValue();
      // atof skips a blank before y while the place stays on it, so ", -0.5"
      // would pass as y -0.5, which the writer then writes as "-0.500", a text
      // no reader accepts: a y with a sign is refused, as a '-' before it is.
      if (std::signbit(record.y)) {
        wellFormed = false;
      } else if (*position == ',') {
        ++position;
        record.extra = readValue();
      } else if (*position == ' ' || *position == ';') {
        record.extra = 3.0f;
      } else {
        wellFormed = false;
      }
    }
    if (!wellFormed) {
      std::free(records);
      return false;
    }
  }
  *points = records;
  *count = itemCount;
  return true;
}

}  // namespace shell
