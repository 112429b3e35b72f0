#include "host/String.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {
testing::StringGrowHook growHook = nullptr;
}  // namespace

namespace testing {
void SetStringGrowHook(StringGrowHook hook) { growHook = hook; }
}  // namespace testing

TString::TString() = default;

TString::~TString() { std::free(text); }

TString& TString::operator+=(const char* piece) {
  if (piece == nullptr) return *this;
  const std::size_t pieceLength = std::strlen(piece);
  if (pieceLength == 0) return *this;
  if (pieceLength > static_cast<std::size_t>(INT_MAX) - length) {
    failed = true;
    return *this;
  }
  const std::size_t needed = length + pieceLength + 1;
  if (needed > capacity) {
    // Doubling keeps a run of appends linear; INT_MAX + 1 bytes always suffice.
    std::size_t grown = capacity < 16 ? 16 : capacity * 2;
    if (grown < needed) grown = needed;
    if (grown > static_cast<std::size_t>(INT_MAX) + 1) grown = static_cast<std::size_t>(INT_MAX) + 1;
    char* larger = growHook != nullptr && growHook(grown) != 0 ? nullptr : static_cast<char*>(std::malloc(grown));
    if (larger == nullptr) {
      failed = true;
      return *this;
    }
    // A fresh block, so a piece taken from this text is still readable while copied.
    if (length != 0) std::memcpy(larger, text, length);
    std::memcpy(larger + length, piece, pieceLength);
    std::free(text);
    text = larger;
    capacity = grown;
  } else {
    // The piece may come from this text; it ends at or before the terminator.
    std::memmove(text + length, piece, pieceLength);
  }
  length += pieceLength;
  text[length] = '\0';
  return *this;
}

int TString::Length() const { return static_cast<int>(length); }

TString::operator char*() { return text != nullptr ? text : emptyText; }

bool TString::Failed() const { return failed; }

}  // namespace host
