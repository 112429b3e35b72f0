// redeye batch: a list of photos with their eyes (a CSV file) corrected into
// a folder, several photos at once.
//
// Each photo is independent: whatever goes wrong with one (missing, damaged,
// a bad row, an output that cannot be written) is reported and the others
// are still written. Each output is written whole or not at all, also when
// the run is interrupted. The files do not depend on how many photos are
// corrected at once.
#ifndef REDEYE_TOOLS_CLI_BATCH_H
#define REDEYE_TOOLS_CLI_BATCH_H

#include <cstddef>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/cli/CommandLine.h"
#include "tools/edit/PhotoEdit.h"

namespace redeye::tool {

inline constexpr int kExitNotAllCorrected = 1;
inline constexpr int kExitInterrupted = 130;

// One photo of the list, its rows gathered (in the order of first appearance).
struct BatchPhoto {
  std::string listed;                // the path as the CSV gives it
  std::string path;                  // where it is read: relative paths from the CSV's folder
  size_t firstLine = 0;              // the CSV line of its first row (1-based)
  std::vector<EditMark> marks;       // one per row with x,y
  bool wantsSuggestions = false;     // a row gave the path only
  std::string rowError;              // a bad row of this photo: the photo fails with this message
};

// A MARKS.csv that cannot be read at all; the message names the file.
class MarksFileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Reads RFC 4180 CSV text: rows "path,x,y" or "path" (CRLF or LF line ends,
// quoted fields with doubled quotes, an optional header row "path,x,y").
// `folder` is put before relative paths (empty: as they are). A row that is
// not one of the two forms (wrong field count, x or y not a number, no path)
// becomes the rowError of its photo, or a photo of its own named after the
// line when it has no path.
std::vector<BatchPhoto> ReadMarksCsv(const std::string& text, const std::string& folder,
                                     const std::string& nameForMessages);

// Runs the batch; returns the exit status (0 all corrected, 1 some photo not
// fully corrected or failed, 2 MARKS.csv unreadable, DIR cannot be made or
// names clash, 130 interrupted). The JSON lines go to `output`, everything
// else to `errors`.
int RunBatch(const BatchOptions& options, std::ostream& output, std::ostream& errors);

}  // namespace redeye::tool

#endif
