// The two commands of the redeye program. Each returns the exit status: 0
// when every eye came out corrected, 1 when the output was written but some
// eye is only partly or not corrected (warned about on `errors`), 2 on any
// error (nothing written), after printing the error to `errors`.
#ifndef REDEYE_TOOLS_COMMANDS_H
#define REDEYE_TOOLS_COMMANDS_H

#include <ostream>

#include "tools/cli/CommandLine.h"

namespace redeye::tool {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitEyesLeft = 1;
inline constexpr int kExitFailure = 2;

// Reads the photo, corrects the eyes through the filter, writes the output
// whole or not at all, and prints the report (unless --quiet).
int RunFix(const FixOptions& options, std::ostream& output, std::ostream& errors);

// Draws the demo portrait, corrects its eyes and writes before.png,
// after.png and compare.png into the folder, creating it when missing.
int RunDemo(const DemoOptions& options, std::ostream& output, std::ostream& errors);

}  // namespace redeye::tool

#endif
