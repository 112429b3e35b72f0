// TParamFilter's default text operations: those of a filter without parameters.
#include <cstdlib>

#include "redeye/ImageFilter.h"
#include "shell/ParamText.h"

char* TParamFilter::GetParams() {
  // The text is built once and then handed out again until destruction.
  if (paramText != nullptr) return paramText;
  char* text = static_cast<char*>(std::malloc(6));
  if (text == nullptr) return nullptr;
  shell::TypeCodeCharacters(GetTypeCode(), text);
  text[4] = ';';
  text[5] = '\0';
  paramText = text;
  return paramText;
}

// Passes over one entry without reading it.
const char* TParamFilter::SetParams(const char* text) { return shell::SetParamsResult(text); }

TParamFilter::~TParamFilter() {
  std::free(paramText);
  paramText = nullptr;
}
