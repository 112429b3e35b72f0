// redeye: a command-line host of the red-eye filter.
#include <iostream>
#include <string_view>

#include "tools/cli/Batch.h"
#include "tools/cli/CommandLine.h"
#include "tools/cli/Commands.h"
#include "tools/page/EditCommand.h"
#include "tools/cli/FindCommand.h"

#ifndef REDEYE_VERSION
// Has to be a string literal, because the version line joins it to its neighbours at compile time.
#define REDEYE_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  using namespace redeye::tool;
  // Handled before ParseCommandLine, as edit reads its own arguments. The program name and the
  // word edit are dropped: `redeye edit a.jpg` has argc 3 and passes on 1 argument.
  if (argc >= 2 && std::string_view(argv[1]) == "edit")
    return redeye::tool::page::RunEditCommand(argc - 2, argv + 2, std::cout, std::cerr);
  if (argc == 3 && std::string_view(argv[1]) == "help" && std::string_view(argv[2]) == "edit") {
    std::cout << redeye::tool::page::EditHelpText();
    return kExitSuccess;
  }
  // Declared outside the try block so the parsed options are still there for the switch.
  CommandLine line;
  try {
    line = ParseCommandLine(argc, argv);
  } catch (const UsageError& error) {
    std::cerr << "redeye: error: " << error.what() << "\n";
    return kExitFailure;
  }
  switch (line.command) {
    case Command::Help:
      std::cout << HelpText(line.helpTopic);
      return kExitSuccess;
    case Command::Version:
      std::cout << "redeye " REDEYE_VERSION "\n";
      return kExitSuccess;
    case Command::Fix:
      return RunFix(line.fix, std::cout, std::cerr);
    case Command::Find:
      return RunFind(line.find, std::cout, std::cerr);
    case Command::Batch:
      return RunBatch(line.batch, std::cout, std::cerr);
    case Command::Demo:
      return RunDemo(line.demo, std::cout, std::cerr);
  }
  // Reached only if the command is none of the listed ones, since each case returns.
  return kExitFailure;
}
