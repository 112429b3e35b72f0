/*
 * Parses the arguments of the edit command, checks that the chosen output may be written, then
 * runs a local page server until a signal stops it. Arguments become an EditOptions, which feeds a
 * PageSession, and the PageServer works on that session. The order matters: signals are blocked
 * and the allocator is tuned before the first thread starts, and the output checks finish before
 * the server is built. Helper threads wait for signals, touch memory early and reap the browser
 * launcher. Failures come out as exceptions that RunEditCommand turns into one error line and exit
 * status 2.
 */
#include "tools/page/EditCommand.h"

#include <charconv>
#include <csignal>
#include <limits>
#include <memory>
#include <new>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "redeye/CorrectEye.h"
#include "tools/files/AtomicFile.h"
#include "tools/files/ImageFile.h"
#include "tools/page/PageServer.h"
#include "tools/page/PageSession.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so the browser
// launcher gets our environment, including the display variables tested in OpenBrowser.
extern char** environ;

namespace redeye::tool::page {

namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 2;

struct EditOptions {
  std::string photo;
  // Empty means no name was given; RunEditCommand then skips the extension check and takes the
  // name from session.Output().
  std::string output;
  // Zero means no --port was given. ReadPort rejects 0, so the two cases cannot be confused.
  uint16_t port = 0;
  bool openBrowser = true;
  bool force = false;
  bool help = false;
};

// A type of its own lets the first try block in RunEditCommand catch wrong arguments and nothing
// else. The later output name checks throw it too.
class ArgumentError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The whole text must be digits: "80x" stops at the x and is refused, as are "", "-1" and "0". The
// value is read as unsigned, so 65536 is seen as too large instead of wrapping to 0 in the cast
// below.
uint16_t ReadPort(std::string_view text) {
  unsigned value = 0;
  auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (status != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
    throw ArgumentError("--port " + std::string(text) + ": give a port number from 1 to 65535.");
  return static_cast<uint16_t>(value);
}

// Expects the arguments after "edit", so index 0 is already a real argument. Options and file
// names may be mixed; when an option is repeated, the last one wins.
EditOptions ParseEditArguments(int argc, const char* const* argv) {
  EditOptions options;
  std::vector<std::string> files;
  bool optionsEnded = false;
  for (int i = 0; i < argc; ++i) {
    std::string_view argument = argv[i];
    // The empty test must come before argument[0] is read. A lone "-" is collected as a file name
    // so that the check further down can refuse it with a clearer message than "unknown option".
    if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
      files.emplace_back(argument);
    } else if (argument == "--") {
      // From here on even names starting with a dash are files: "-- -a.png" edits the photo
      // "-a.png".
      optionsEnded = true;
    } else if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--no-browser") {
      options.openBrowser = false;
    } else if (argument == "--force") {
      options.force = true;
    } else if (argument == "--port") {
      if (i + 1 >= argc) throw ArgumentError("--port needs a port number.");
      // Steps over the port's own argument, so the loop does not take it for a file name.
      options.port = ReadPort(argv[++i]);
    } else if (argument.rfind("--port=", 0) == 0) {
      options.port = ReadPort(argument.substr(7));
    } else {
      throw ArgumentError("unknown option " + std::string(argument) + " for edit; see redeye edit --help.");
    }
  }
  // Comes before the file checks so that --help works without a photo. An unknown option anywhere
  // on the line has still thrown by now.
  if (options.help) return options;
  if (files.empty()) throw ArgumentError("edit needs the photo to fix: redeye edit PHOTO [OUTPUT].");
  if (files.size() > 2) throw ArgumentError("edit takes one photo and at most one output name.");
  for (const std::string& file : files)
    if (file == "-") throw ArgumentError("edit works on files; '-' (standard input or output) is not one.");
  options.photo = files[0];
  if (files.size() == 2) options.output = files[1];
  return options;
}

// Hands the address to the desktop's browser; the page works without it too.
void OpenBrowser(const std::string& url, std::ostream& errors) {
  // With neither an X11 nor a Wayland display named there is no desktop to ask, so this returns
  // without a note.
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The launcher's output is discarded, which keeps standard output to the printed address and the
  // terminal free of its messages.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char program[] = "xdg-open";
  // The argument array needs writable char pointers, hence the local copies of the program name
  // and the address.
  std::string address = url;
  char* arguments[] = {program, address.data(), nullptr};
  pid_t child = 0;
  // Searches PATH and returns the error number itself instead of setting errno; 0 means the child
  // was started, not that a page opened.
  int status = posix_spawnp(&child, program, &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) {
    errors << "redeye: note: could not start a browser (xdg-open); open the address above yourself.\n";
    return;
  }
  // Someone has to wait for the child or it stays a zombie while the server runs. The thread is
  // detached so serving is not held up, and it copies the process id because this function's frame
  // will be gone.
  std::thread([child] {
    int ignored = 0;
    waitpid(child, &ignored, 0);
  }).detach();
}

}  // namespace

const char* EditHelpText() {
  return "Usage: redeye edit PHOTO [OUTPUT] [--port N] [--no-browser] [--force]\n"
         "\n"
         "Opens a page in the browser for fixing PHOTO's red eyes by clicking them:\n"
         "each click adds a mark, the preview shows the corrected photo, and Save\n"
         "writes OUTPUT (default NAME-fixed.EXT beside PHOTO), the same file\n"
         "`redeye fix PHOTO OUTPUT --eye X,Y ...` writes for those marks.\n"
         "\n"
         "The page is served on 127.0.0.1 only, at the address printed on standard\n"
         "output (it holds a one-off token); Ctrl-C stops the server.\n"
         "\n"
         "  --port N       listen on port N (default: any free port)\n"
         "  --no-browser   only print the address\n"
         "  --force        let Save replace an existing OUTPUT\n"
         "  -h, --help     this text\n"
         "\n"
         "Exit status: 0 after serving, 2 when PHOTO cannot be read or the\n"
         "arguments are wrong (nothing is served then).\n";
}

int RunEditCommand(int argc, const char* const* argv, std::ostream& output, std::ostream& errors) {
  EditOptions options;
  try {
    options = ParseEditArguments(argc, argv);
  } catch (const ArgumentError& error) {
    errors << "redeye: error: " << error.what() << "\n";
    return kFailure;
  }
  if (options.help) {
    output << EditHelpText();
    return kSuccess;
  }

  // Every click runs the edit on the whole picture, which allocates and frees
  // picture-sized buffers. Kept in the heap instead of being mapped and unmapped
  // each time, they cost no page faults after the first click (about half of a
  // click's time on a 24 MP photo). One arena keeps them reusable from any thread.
  mallopt(M_ARENA_MAX, 1);
  // With no mappings allowed, glibc takes even picture-sized blocks from the heap, where a freed
  // block can be used again.
  mallopt(M_MMAP_MAX, 0);
  // Free memory at the top of the heap goes back to the system only above this threshold, so the
  // largest int in effect turns trimming off.
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());

  // Ctrl-C and SIGTERM are taken by one thread that stops the server; blocked
  // before any other thread starts, so every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // SIGUSR1 is the private wake-up sent after Serve returns. It must be blocked like the others,
  // since its default action would end the process instead of waking sigwait.
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    SessionOptions sessionOptions{options.photo, options.output, options.force};
    // A name whose format cannot be told is refused here, before the session is built.
    if (!sessionOptions.output.empty()) {
      ImageFormat format;
      if (!FormatFromExtension(sessionOptions.output, &format))
        throw ArgumentError(sessionOptions.output + ": cannot tell the output format from the file name; end it "
                            "with .png, .jpg (or .jpeg) or .bmp.");
    }
    PageSession session(sessionOptions);
    const std::string& outputPath = session.Output();
    // Tested before the existence check and regardless of --force, so that forcing cannot make the
    // photo its own output. IsSameFile is asked only when the two names differ as text.
    if (outputPath == options.photo || IsSameFile(options.photo, outputPath))
      throw ArgumentError(outputPath + " is the photo itself; give another OUTPUT name (edit never replaces the "
                          "photo).");
    struct stat info {};
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // missing.
    if (!options.force && lstat(outputPath.c_str(), &info) == 0)
      throw ArgumentError(outputPath + " already exists; give another OUTPUT name, or add --force to let Save "
                          "replace it.");

    PageServer server(session, options.port);
    // Runs until one signal of the set arrives, whichever it is, then stops the server. It holds a
    // reference to server, so it must be joined before server goes out of scope.
    std::thread waiter([&server, signals] {
      int signal = 0;
      sigwait(&signals, &signal);
      server.Stop();
    });
    // The address goes alone to standard output and is flushed at once, so a program reading it
    // through a pipe gets it while the server is running.
    output << server.Url() << std::endl;
    errors << "redeye: editing " << options.photo << "; Save writes " << outputPath
           << ". Press Ctrl-C to stop.\n";
    if (options.openBrowser) OpenBrowser(server.Url(), errors);
    // The first click's buffers come from memory touched now, while the page loads.
    const size_t warmBytes = 3 * static_cast<size_t>(PackedDibStride(session.Width())) * session.Height();
    std::thread warmer([warmBytes] {
      // A failed allocation gives null here and the loop is skipped; warming only saves time, so
      // it must not end the command.
      std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[warmBytes]);
      // volatile keeps the compiler from dropping writes that nothing reads. One write per 4096
      // bytes is enough to bring the memory in, and the freed block then stays in the heap under
      // the settings above.
      volatile uint8_t* touch = block.get();
      for (size_t i = 0; touch != nullptr && i < warmBytes; i += 4096) touch[i] = 0;
    });
    bool served = server.Serve();
    pthread_kill(waiter.native_handle(), SIGUSR1);  // wakes the waiter when the server stopped on its own
    waiter.join();
    warmer.join();
    if (!served) {
      errors << "redeye: error: the server stopped unexpectedly.\n";
      return kFailure;
    }
    return kSuccess;
  } catch (const ImageFileError& error) {
    errors << "redeye: error: " << error.what() << "\n";
  } catch (const ArgumentError& error) {
    errors << "redeye: error: " << error.what() << "\n";
  } catch (const std::bad_alloc&) {
    errors << "redeye: error: out of memory reading " << options.photo << ".\n";
  } catch (const std::exception& error) {
    errors << "redeye: error: " << error.what() << "\n";
  }
  // The handlers above only print; they all end here with the failure status.
  return kFailure;
}

}  // namespace redeye::tool::page
