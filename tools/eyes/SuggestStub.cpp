// Suggestions in a build without OpenCV: every request says the build has none.
#include "tools/eyes/Suggest.h"

namespace redeye::tool {

bool SuggestionsAvailable() { return false; }

void SetSuggestionThreads(int) {}

const char* SuggestionSourceName(SuggestionSource source) {
  return source == SuggestionSource::EyeBox ? "eye" : "blob";
}

std::vector<Suggestion> SuggestEyes(const PictureView&, const SuggestOptions&) {
  throw SuggestUnavailable(kNoSuggestionsMessage);
}

}  // namespace redeye::tool
