// The two commands of the redeye program. Each returns the exit status:
// 0 on success, 2 on any error, after printing the error to `errors`.
#ifndef REDEYE_TOOLS_COMMANDS_H
#define REDEYE_TOOLS_COMMANDS_H

#include <ostream>

#include "tools/cli/CommandLine.h"

namespace redeye::tool {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 2;

// Reads the photo, corrects the eyes through the filter, writes the output
// whole or not at all, and prints the report (unless --quiet).
int RunFix(const FixOptions& options, std::ostream& output, std::ostream& errors);

// Draws the demo portrait, corrects its eyes and writes before.png,
// after.png and compare.png into the folder, creating it when missing.
int RunDemo(const DemoOptions& options, std::ostream& output, std::ostream& errors);

}  // namespace redeye::tool

#endif
