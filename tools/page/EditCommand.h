// `redeye edit PHOTO [OUTPUT] [--port N] [--no-browser] [--force]`: serves a
// local page for fixing the photo's red eyes by clicking them, until Ctrl-C
// or SIGTERM. Saving writes OUTPUT (default NAME-fixed.EXT beside PHOTO)
// exactly as `redeye fix PHOTO OUTPUT --eye ...` would.
#ifndef REDEYE_TOOLS_PAGE_EDITCOMMAND_H
#define REDEYE_TOOLS_PAGE_EDITCOMMAND_H

#include <ostream>

namespace redeye::tool::page {

// The text of `redeye edit --help`.
const char* EditHelpText();

// Runs the command on the arguments after "edit". Returns 0 after serving
// until stopped, 2 when the arguments or the photo are unusable (before serving).
int RunEditCommand(int argc, const char* const* argv, std::ostream& output, std::ostream& errors);

}  // namespace redeye::tool::page

#endif
