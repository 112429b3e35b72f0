// redeye find, and the suggested marks of a decoded photo that fix --auto
// (and batch rows without marks) correct.
#ifndef REDEYE_TOOLS_CLI_FINDCOMMAND_H
#define REDEYE_TOOLS_CLI_FINDCOMMAND_H

#include <ostream>
#include <vector>

#include "tools/cli/CommandLine.h"
#include "tools/eyes/Suggest.h"
#include "tools/files/ImageFile.h"

namespace redeye::tool {

// The suggestions for a decoded photo, found on the picture as a viewer shows
// it (EXIF orientation applied) and given in its pixels. Throws as SuggestEyes.
std::vector<Suggestion> SuggestForImage(const DecodedImage& image, const SuggestOptions& options);

// "X,Y": the pixel holding a suggestion's centre, as a mark is written.
std::string SuggestionMarkText(const Suggestion& suggestion);

// Reads the photo and prints its suggested marks, text or JSON. Returns 0
// when the photo was searched (found or not) and 2 on any error, the build
// without suggestions included.
int RunFind(const FindOptions& options, std::ostream& output, std::ostream& errors);

}  // namespace redeye::tool

#endif
