// The holap tool's commands. Each command family lives in a file of its own
// and offers one `define` function per command: it adds the command's
// arguments and options to its CLI11 subcommand and returns what runs the
// command once the command line is parsed.
#ifndef HOLAP_TOOL_COMMANDS_H
#define HOLAP_TOOL_COMMANDS_H

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace holap_tool {

using CommandRunner = std::function<int()>;
using CommandDefinition = CommandRunner (*)(CLI::App& command);

struct Command {
  const char* name;
  const char* summary;
  CommandDefinition define;
};

// Every command, in the order `holap --help` lists them.
const std::vector<Command>& allCommands();

// How --box is written, for the help of every command that takes one.
extern const char* const kBoxHelp;

// buildCommand.cpp
CommandRunner defineBuild(CLI::App& command);
// cubeFileCommands.cpp
CommandRunner defineInfo(CLI::App& command);
CommandRunner defineCheck(CLI::App& command);
CommandRunner defineDump(CLI::App& command);
// getCommand.cpp
CommandRunner defineGet(CLI::App& command);
// aggregateCommands.cpp
CommandRunner defineSum(CLI::App& command);
CommandRunner defineCount(CLI::App& command);
CommandRunner defineMin(CLI::App& command);
CommandRunner defineMax(CLI::App& command);
CommandRunner defineMean(CLI::App& command);
CommandRunner defineStats(CLI::App& command);

}  // namespace holap_tool

#endif
