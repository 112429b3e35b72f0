// Writing a file so that a reader sees either the old file or the whole new
// one, never a part: the bytes go to a temporary file in the same folder,
// are flushed to the disk, and the temporary file is renamed over the target
// only when complete. On any failure, or when the program is interrupted
// while writing, the temporary file is removed and the target is untouched.
#ifndef REDEYE_TOOLS_ATOMICFILE_H
#define REDEYE_TOOLS_ATOMICFILE_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace redeye::tool {

class OutputFileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Writes `bytes` to `path` as described above. A new file gets the usual
// permissions (0666 less the umask); a replaced file keeps its own. When
// `path` is a symbolic link, the file it points to is replaced.
// Throws OutputFileError with a message naming the file.
void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes);

// True when both paths exist and name the same file (same device and inode,
// so hard links and symbolic links are seen through).
bool IsSameFile(const std::string& first, const std::string& second);

}  // namespace redeye::tool

#endif
