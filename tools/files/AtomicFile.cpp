#include "tools/files/AtomicFile.h"

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace redeye::tool {

namespace {

// The temporary file being written, for the interrupt handler to remove.
char gTemporaryPath[PATH_MAX + 32];
volatile sig_atomic_t gTemporaryActive = 0;

extern "C" void RemoveTemporaryOnSignal(int signalNumber) {
  if (gTemporaryActive) unlink(gTemporaryPath);
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Installs the handler while a temporary file exists, and puts the earlier ones back.
class InterruptGuard {
public:
  explicit InterruptGuard(const std::string& temporaryPath) {
    std::snprintf(gTemporaryPath, sizeof gTemporaryPath, "%s", temporaryPath.c_str());
    gTemporaryActive = 1;
    struct sigaction action {};
    action.sa_handler = RemoveTemporaryOnSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kCleanupSignals); ++i) sigaction(kCleanupSignals[i], &action, &previous[i]);
  }
  ~InterruptGuard() {
    for (size_t i = 0; i < std::size(kCleanupSignals); ++i) sigaction(kCleanupSignals[i], &previous[i], nullptr);
    gTemporaryActive = 0;
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
  struct sigaction previous[std::size(kCleanupSignals)];
};

std::string ErrorText(int error) { return std::strerror(error); }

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

bool IsSameFile(const std::string& first, const std::string& second) {
  struct stat firstStat {}, secondStat {};
  if (stat(first.c_str(), &firstStat) != 0 || stat(second.c_str(), &secondStat) != 0) return false;
  return firstStat.st_dev == secondStat.st_dev && firstStat.st_ino == secondStat.st_ino;
}

void WriteFileAtomically(const std::string& requestedPath, const std::vector<uint8_t>& bytes) {
  std::string path = requestedPath;
  struct stat linkStat {};
  if (lstat(path.c_str(), &linkStat) == 0 && S_ISLNK(linkStat.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) path = resolved;
  }
  struct stat targetStat {};
  bool targetExists = stat(path.c_str(), &targetStat) == 0;
  if (targetExists && S_ISDIR(targetStat.st_mode))
    throw OutputFileError(requestedPath + ": this is a folder; give a file name for the output.");

  std::string folder = FolderOf(path);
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
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(descriptor, mode) != 0) fail("cannot set the permissions of the new file", errno);
  if (!WriteAll(descriptor, bytes.data(), bytes.size())) fail("cannot write the file", errno);
  if (fsync(descriptor) != 0) fail("cannot flush the file to the disk", errno);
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
  if (folderDescriptor >= 0) {
    fsync(folderDescriptor);
    close(folderDescriptor);
  }
}

}  // namespace redeye::tool
