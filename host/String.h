// TString: the host library's growable text.
#ifndef REDEYE_HOST_STRING_H
#define REDEYE_HOST_STRING_H

#include <cstddef>

namespace host {

class TString {
public:
  // An empty text; allocates nothing.
  TString();
  TString(const TString&) = delete;
  TString& operator=(const TString&) = delete;
  ~TString();

  // Appends the zero-terminated piece (nothing for null; the piece may lie in
  // this text itself). When storage cannot be had, or the text would pass
  // INT_MAX characters, the text is marked failed and keeps what it held.
  // Never throws.
  TString& operator+=(const char* piece);
  // Characters held, without the terminator.
  int Length() const;
  // The zero-terminated content; never null.
  operator char*();
  // True once an append could not get storage; stays true.
  bool Failed() const;

private:
  char* text = nullptr;  // null until the first non-empty append
  std::size_t length = 0;
  std::size_t capacity = 0;  // bytes at text, terminator included
  bool failed = false;
  char emptyText[1] = {'\0'};
};

// For tests only: failure injection for the text's storage.
namespace testing {

// Consulted before the text grows, with the bytes it asks for: non-zero fails
// the growth as if memory ran out.
using StringGrowHook = int (*)(std::size_t bytes);

// Installs the hook; null (the default) removes it. A plain global: install
// it from one thread while no text is being built.
void SetStringGrowHook(StringGrowHook hook);

}  // namespace testing

}  // namespace host

#endif
