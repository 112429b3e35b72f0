// TString: the host library's growable text.
#ifndef REDEYE_HOST_STRING_H
#define REDEYE_HOST_STRING_H

#include <cstddef>

namespace host {

class TString {
public:
  TString();
  TString(const TString&) = delete;
  TString& operator=(const TString&) = delete;
  ~TString();

  // Appends the zero-terminated piece (nothing for null). When storage cannot
  // be had the text is marked failed and keeps what it held.
  TString& operator+=(const char* piece);
  // Characters held, without the terminator.
  int Length() const;
  // The zero-terminated content; never null.
  operator char*();
  // True when an append could not get storage.
  bool Failed() const;

private:
  char* text = nullptr;
  std::size_t length = 0;
  std::size_t capacity = 0;
  bool failed = false;
};

} // namespace host

#endif
