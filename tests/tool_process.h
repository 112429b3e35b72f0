// Running the redeye command as a user does, for the command-line tests: a
// separate process with arguments (and, when given, a file on its standard
// input), judged by its exit status, its two output streams and the files it
// leaves; and small flash portraits to run it on.
#ifndef REDEYE_TESTS_TOOL_PROCESS_H
#define REDEYE_TESTS_TOOL_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "redeye/CorrectEye.h"
#include "tools/files/ImageFile.h"

// Runs a command as a child process and hands back its exit status and output as strings. Process
// points the child's two output streams at files in a capture folder, and Wait() reaps the child
// before it reads those files, so the text is complete. Runs in one folder reuse the same two file
// names, so one command must be collected before the next starts there. ToolProcessTest supplies
// the folders and removes them; the pixel helpers share one layout, rows stored bottom-up in blue,
// green, red order.
extern char** environ;

namespace tool_process {

#ifdef REDEYE_TOOL_PATH
inline constexpr const char* kToolPath = REDEYE_TOOL_PATH;
#else
// Null when the build names no command; SetUp then skips the test, so Process, which builds a
// string from this pointer, is not reached.
inline constexpr const char* kToolPath = nullptr;
#endif

// Keeps -1 and empty texts when the command never started or was collected before.
struct RunResult {
  int exitStatus = -1;  // the exit code, or 128 + signal when the program was killed
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

inline void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string Bytes(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A started command; Wait() collects it.
class Process {
public:
  Process(const std::vector<std::string>& arguments, const std::string& captureFolder,
          const std::string& stdinPath = "/dev/null")
      : outPath(captureFolder + "/stdout"), errPath(captureFolder + "/stderr") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all = {kToolPath};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, which must stay unchanged until posix_spawn returns;
    // a null pointer ends the list.
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int spawned = posix_spawn(&child, kToolPath, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << kToolPath << ": " << std::strerror(spawned);
      // Marks the process as not running, so Signal() and Wait() do nothing.
      child = -1;
    }
  }
  // kill() takes 0 as the caller's process group and -1 as every process it may reach, hence the
  // test for a real id.
  void Signal(int number) const {
    if (child > 0) kill(child, number);
  }
  RunResult Wait() {
    RunResult result;
    if (child <= 0) return result;
    int status = 0;
    waitpid(child, &status, 0);
    // The system may reuse a reaped id, so it is forgotten and a late Signal() reaches nobody.
    child = -1;
    // A child ended by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadWholeFile(outPath);
    result.err = ReadWholeFile(errPath);
    return result;
  }

private:
  std::string outPath;
  std::string errPath;
  pid_t child = -1;
};

struct Eye {
  int32_t column, row;
};

// y counts from the top while rows are stored from the bottom: in a picture 90 high, y = 0 is
// stored row 89. x and y must lie inside the picture; nothing here checks them.
inline void SetPixel(redeye::tool::DecodedImage& image, int32_t x, int32_t y, std::array<uint8_t, 3> colour) {
  uint8_t* pixel =
      image.pixels.data() + static_cast<size_t>(image.height - 1 - y) * redeye::PackedDibStride(image.width) + 3 * x;
  pixel[0] = colour[2];
  pixel[1] = colour[1];
  pixel[2] = colour[0];
}

inline std::array<int, 3> PixelAt(const redeye::tool::DecodedImage& image, int32_t x, int32_t y) {
  const uint8_t* pixel =
      image.pixels.data() + static_cast<size_t>(image.height - 1 - y) * redeye::PackedDibStride(image.width) + 3 * x;
  return {pixel[2], pixel[1], pixel[0]};
}

// Red must lead both other channels by more than 60: the pupil 220,50,45 passes, the skin
// 225,180,150 does not, since 225 is below 240.
inline bool LooksRed(std::array<int, 3> colour) { return colour[0] > colour[1] + 60 && colour[0] > colour[2] + 60; }

// Skin with flash-lit eyes: a flat red pupil inside a blue iris. `shade`
// varies the skin so pictures of a batch differ.
inline redeye::tool::DecodedImage PortraitImage(int32_t width, int32_t height, const std::vector<Eye>& eyes,
                                                double pupilRadius = 6.0, int shade = 0) {
  redeye::tool::DecodedImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<size_t>(redeye::PackedDibStride(width)) * height, 0);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      std::array<uint8_t, 3> colour = {static_cast<uint8_t>(225 - shade), static_cast<uint8_t>(180 - shade / 2),
                                       static_cast<uint8_t>(150 + (x * 7 + y * 3) % 9)};
      for (const Eye& eye : eyes) {
        double distance = std::hypot(x - eye.column, y - eye.row);
        // The iris is painted first and the pupil over it: at radius 6, distances below 6 end red
        // and those from 6 up to 10 stay blue.
        if (distance < pupilRadius + 4.0) colour = {84, 124, 170};
        if (distance < pupilRadius) colour = {220, 50, 45};
      }
      SetPixel(image, x, y, colour);
    }
  return image;
}

// A test with a fresh work folder (and a folder for captured output).
class ToolProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (kToolPath == nullptr) GTEST_SKIP() << "the redeye command is not built";
    char work[] = "/tmp/redeye-cli-XXXXXX";
    char capture[] = "/tmp/redeye-cli-capture-XXXXXX";
    ASSERT_NE(mkdtemp(work), nullptr);
    ASSERT_NE(mkdtemp(capture), nullptr);
    folder = work;
    captureFolder = capture;
  }
  void TearDown() override {
    // googletest calls TearDown even after a skip in SetUp; both names are empty then.
    if (!folder.empty()) std::filesystem::remove_all(folder);
    if (!captureFolder.empty()) std::filesystem::remove_all(captureFolder);
  }

  std::string PathFor(const std::string& name) const { return folder + "/" + name; }

  RunResult Run(const std::vector<std::string>& arguments, const std::string& stdinPath = "/dev/null") const {
    return Process(arguments, captureFolder, stdinPath).Wait();
  }

  std::string WriteImage(const std::string& name, const redeye::tool::DecodedImage& image,
                         redeye::tool::ImageFormat format) const {
    std::string path = PathFor(name);
    WriteWholeFile(path, Bytes(redeye::tool::EncodeImage(image, format, {}, path)));
    return path;
  }

  std::string folder;
  std::string captureFolder;
};

}  // namespace tool_process

#endif
