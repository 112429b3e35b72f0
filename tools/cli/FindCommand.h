// redeye find: the suggested marks of a photo, printed as text or JSON (fix
// --auto takes them through FixPhoto, PhotoFixRequest::suggestMarks).
#ifndef REDEYE_TOOLS_CLI_FINDCOMMAND_H
#define REDEYE_TOOLS_CLI_FINDCOMMAND_H

#include <ostream>

#include "tools/cli/CommandLine.h"

namespace redeye::tool {

// Reads the photo and prints its suggested marks, text or JSON. Returns 0
// when the photo was searched (found or not) and 2 on any error, the build
// without suggestions included.
int RunFind(const FindOptions& options, std::ostream& output, std::ostream& errors);

}  // namespace redeye::tool

#endif
