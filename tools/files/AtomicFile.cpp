/*
 * Replaces a file's contents in one step, so that a reader finds either the old bytes or the new
 * ones. The bytes go to a temporary file in the target's folder, are flushed, and are then renamed
 * over the target. Errors before the rename remove the temporary file and surface as
 * OutputFileError. While a write runs, a guard lists its temporary path in a global slot table,
 * from which a signal handler deletes leftovers on interruption.
 */
#include "tools/files/AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace redeye::tool {

namespace {

// The temporary files being written (several threads may write at once),
// for the interrupt handler to remove. A slot is 0 free, 1 being filled, 2
// holding a path; the handler only reads slots in state 2.
constexpr int kTemporarySlots = 64;
struct TemporarySlot {
  std::atomic<int> state{0};
  char path[PATH_MAX + 32];
};
TemporarySlot gTemporaries[kTemporarySlots];
static_assert(std::atomic<int>::is_always_lock_free, "the interrupt handler reads the slots");

extern "C" void RemoveTemporaryOnSignal(int signalNumber) {
  for (TemporarySlot& slot : gTemporaries)
    if (slot.state.load() == 2) unlink(slot.path);
  // The signal is blocked while its handler runs, so the raised one arrives on return and ends the
  // process by the default action, letting the parent see a death by signal.
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler is installed while any temporary file exists; the last writer
// to finish puts the earlier handlers back.
std::mutex gGuardMutex;
int gGuardUsers = 0;
struct sigaction gPreviousActions[std::size(kCleanupSignals)];

// Registers one temporary file for the handler while it exists.
class InterruptGuard {
public:
  explicit InterruptGuard(const std::string& temporaryPath) {
    for (TemporarySlot& candidate : gTemporaries) {
      int expected = 0;
      // The exchange from 0 to 1 lets one thread claim the slot; state 2 is stored only after the
      // path is complete, so the handler cannot unlink a half-written name.
      if (candidate.state.compare_exchange_strong(expected, 1)) {
        std::snprintf(candidate.path, sizeof candidate.path, "%s", temporaryPath.c_str());
        candidate.state.store(2);
        slot = &candidate;
        break;
      }
    }
    std::lock_guard<std::mutex> lock(gGuardMutex);
    if (gGuardUsers++ == 0) {
      struct sigaction action {};
      action.sa_handler = RemoveTemporaryOnSignal;
      sigemptyset(&action.sa_mask);
      for (size_t i = 0; i < std::size(kCleanupSignals); ++i)
        sigaction(kCleanupSignals[i], &action, &gPreviousActions[i]);
    }
  }
  ~InterruptGuard() {
    {
      std::lock_guard<std::mutex> lock(gGuardMutex);
      if (--gGuardUsers == 0)
        for (size_t i = 0; i < std::size(kCleanupSignals); ++i)
          sigaction(kCleanupSignals[i], &gPreviousActions[i], nullptr);
    }
    // By now the file has been renamed or removed, so the slot can be reused. With no slot
    // claimed, the write went ahead without cleanup on a signal.
    if (slot) slot->state.store(0);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
  TemporarySlot* slot = nullptr;  // none when more files than slots are being written at once
};

std::string ErrorText(int error) { return std::strerror(error); }

// "a/b.jpg" gives "a", "/b.jpg" gives "/", and a bare "b.jpg" gives ".".
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// write may accept fewer bytes than asked, so the loop advances by what was taken. On false, errno
// still holds the cause for the caller.
bool WriteAll(int descriptor, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(descriptor, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

// Compares device and inode, so hard links and symbolic links to one file match. If either path
// cannot be examined the answer is false.
bool IsSameFile(const std::string& first, const std::string& second) {
  struct stat firstStat {}, secondStat {};
  if (stat(first.c_str(), &firstStat) != 0 || stat(second.c_str(), &secondStat) != 0) return false;
  return firstStat.st_dev == secondStat.st_dev && firstStat.st_ino == secondStat.st_ino;
}

void WriteFileAtomically(const std::string& requestedPath, const std::vector<uint8_t>& bytes) {
  std::string path = requestedPath;
  struct stat linkStat {};
  // Renaming over a symbolic link would replace the link itself, so the path is resolved to its
  // target first. A dangling link fails to resolve and is itself replaced.
  if (lstat(path.c_str(), &linkStat) == 0 && S_ISLNK(linkStat.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) path = resolved;
  }
  struct stat targetStat {};
  bool targetExists = stat(path.c_str(), &targetStat) == 0;
  if (targetExists && S_ISDIR(targetStat.st_mode))
    throw OutputFileError(requestedPath + ": this is a folder; give a file name for the output.");

  std::string folder = FolderOf(path);
  // rename cannot cross file systems, hence the temporary file sits beside the target.
  std::string temporary = folder + "/." + NameOf(path) + ".redeye-XXXXXX";
  std::vector<char> pattern(temporary.begin(), temporary.end());
  pattern.push_back('\0');
  int descriptor = mkstemp(pattern.data());
  if (descriptor < 0) {
    int error = errno;
    throw OutputFileError(requestedPath + ": cannot create a file in the folder " + folder + " (" + ErrorText(error) +
                          "). Check that the folder exists and that you may write there.");
  }
  temporary.assign(pattern.data());
  InterruptGuard guard(temporary);

  // Always throws. Callers pass errno as an argument, so it is captured before close and unlink
  // can change it.
  auto fail = [&](const std::string& what, int error) {
    close(descriptor);
    unlink(temporary.c_str());
    throw OutputFileError(requestedPath + ": " + what + " (" + ErrorText(error) +
                          "). Nothing was written; free some space or choose another place.");
  };
  mode_t mode;
  if (targetExists) {
    mode = targetStat.st_mode & 07777;
  } else {
    // umask can only be read by setting it, so it is put back at once. A mask of 022 gives a new
    // file mode 0644.
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  // mkstemp creates the file readable and writable by its owner alone, so the mode must be set
  // explicitly.
  if (fchmod(descriptor, mode) != 0) fail("cannot set the permissions of the new file", errno);
  if (!WriteAll(descriptor, bytes.data(), bytes.size())) fail("cannot write the file", errno);
  // Flushed before the rename, so that a crash cannot leave the final name pointing at incomplete
  // data.
  if (fsync(descriptor) != 0) fail("cannot flush the file to the disk", errno);
  // Does not go through fail, which would close the descriptor a second time.
  if (close(descriptor) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    throw OutputFileError(requestedPath + ": cannot finish writing the file (" + ErrorText(error) + "). Nothing was written.");
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    throw OutputFileError(requestedPath + ": cannot put the new file in place (" + ErrorText(error) +
                          "). Nothing was written; check that you may replace it.");
  }
  // Make the rename itself durable.
  int folderDescriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  // The new file is already in place here, so a failure to open or flush the folder is not
  // reported.
  if (folderDescriptor >= 0) {
    fsync(folderDescriptor);
    close(folderDescriptor);
  }
}

}  // namespace redeye::tool
