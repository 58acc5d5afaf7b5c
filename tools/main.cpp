// holap: builds, inspects, queries, checks and dumps ".holap" cube files,
// and sums, counts and bounds the cells inside a box of one.
//
// main holds the table of commands and what every command shares on its
// way out: a failed write of standard output and memory that ran out are
// reported here, whatever the command.
#include <CLI/CLI.hpp>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "commands.h"
#include "docs.h"
#include "toolSupport.h"
#include "toolText.h"

#ifndef HOLAP_VERSION
#error "the build defines HOLAP_VERSION"
#endif

namespace holap_tool {

const char* const kBoxHelp = "one range per dimension, comma-separated: lo:hi (inclusive), n or *; such as 0:9,3,*";

const std::vector<Command>& allCommands() {
  static const std::vector<Command> commands = {
      {"build", "Build a cube file from rows of coordinates and a measure, or of named columns", defineBuild},
      {"info", "Print a summary of a cube: its shape, chunks, stored cells and pages", defineInfo},
      {"get", "Print the value of the cell at each coordinate tuple", defineGet},
      {"check", "Verify every rule the reader relies on", defineCheck},
      {"dump", "Print every stored non-zero cell as a data row", defineDump},
      {"sum", "Print the sum of the stored non-zero cells in a box", defineSum},
      {"count", "Print the number of stored non-zero cells in a box", defineCount},
      {"min", "Print the least stored non-zero cell in a box (- when there is none)", defineMin},
      {"max", "Print the greatest stored non-zero cell in a box (- when there is none)", defineMax},
      {"mean", "Print the mean, sum over count, of the stored non-zero cells in a box (- when there is none)",
       defineMean},
      {"stats", "Print the count, sum, least and greatest of the stored non-zero cells in a box", defineStats},
  };
  return commands;
}

namespace {

const char kFooter[] =
    "Exit status: 0 on success, 1 when a command ran and found a problem, 2 on bad usage or an unreadable "
    "input.\nRun 'holap help COMMAND' for the options of one command.\n";

// The command line's parser with every command of the table.
struct CommandLine {
  CLI::App app{"holap: builds, inspects, queries, checks and dumps .holap cube files", "holap"};
  std::vector<std::pair<CLI::App*, CommandRunner>> commands;
  CLI::App* help = nullptr;
  std::string helpTopic;
  std::string manPagePath;     // the build writes the man page and the
  std::string completionPath;  // bash completion through these

  CommandLine() {
    app.require_subcommand(1);
    app.footer(kFooter);
    app.add_flag("--version", "print the version and exit");
    for (const Command& command : allCommands()) {
      CLI::App* sub = app.add_subcommand(command.name, command.summary);
      commands.emplace_back(sub, command.define(*sub));
    }
    help = app.add_subcommand("help", "Print the help of holap or of one command");
    help->add_option("COMMAND", helpTopic, "the command to explain");
    help->add_option("--write-man-page", manPagePath)->group("");
    help->add_option("--write-bash-completion", completionPath)->group("");
  }
};

std::vector<std::string> commandNames() {
  std::vector<std::string> names;
  for (const Command& command : allCommands()) names.push_back(command.name);
  names.push_back("help");
  return names;
}

bool isCommand(const std::string& name) {
  std::vector<std::string> names = commandNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

int unknownCommand(const std::string& given) {
  std::string suggestion = closestName(given, commandNames());
  fprintf(stderr, "holap: unknown command '%s'", quoteInput(given).c_str());
  if (!suggestion.empty()) fprintf(stderr, " (did you mean '%s'?)", suggestion.c_str());
  fprintf(stderr, "\nRun 'holap --help' for the list of commands.\n");
  return kExitUnusable;
}

// Writes `text` to the file `path`; false after reporting a failure.
bool writeTextFile(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "w");
  bool written = file && fwrite(text.data(), 1, text.size(), file) == text.size();
  if (file && fclose(file) != 0) written = false;
  if (!written) fprintf(stderr, "holap help: %s: %s\n", escapeName(path).c_str(), strerror(errno));
  return written;
}

int printHelp(CommandLine& line) {
  if (!line.manPagePath.empty() || !line.completionPath.empty()) {
    bool written = true;
    if (!line.manPagePath.empty()) written = writeTextFile(line.manPagePath, manPage(line.app, HOLAP_VERSION));
    if (!line.completionPath.empty()) written = writeTextFile(line.completionPath, bashCompletion(line.app)) && written;
    return written ? kExitOk : kExitProblem;
  }
  if (line.helpTopic.empty()) {
    CommandLine unparsed;  // a parsed line gives the help of the command parsed: help's own
    fputs(unparsed.app.help().c_str(), stdout);
    return kExitOk;
  }
  if (!isCommand(line.helpTopic)) return unknownCommand(line.helpTopic);
  fputs(line.app.get_subcommand(line.helpTopic)->help("holap").c_str(), stdout);
  return kExitOk;
}

// Names every required option and argument that the command line of the
// command parsed leaves out, at once (the parser names only the first);
// false when none is missing.
bool reportMissing(CommandLine& line) {
  for (auto& [sub, run] : line.commands) {
    if (!*sub) continue;
    std::vector<std::string> missing;
    for (const CLI::Option* option : sub->get_options()) {
      if (!option->get_required() || option->count() > 0) continue;
      std::string name = option->get_positional() ? option->get_name(true, false) : option->get_name();
      missing.push_back(name + " (" + option->get_description() + ")");
    }
    if (missing.empty()) return false;
    std::string list;
    for (size_t i = 0; i < missing.size(); i++)
      list += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
    fprintf(stderr, "holap %s: missing %s\nRun 'holap %s --help' for the options.\n", sub->get_name().c_str(),
            list.c_str(), sub->get_name().c_str());
    return true;
  }
  return false;
}

// An option's name as the command line gives it ("--memory"), hidden
// options included.
std::string optionName(const CLI::Option& option) {
  if (!option.get_lnames().empty()) return "--" + option.get_lnames()[0];
  if (!option.get_snames().empty()) return "-" + option.get_snames()[0];
  return option.get_name(true, false);
}

// An empty option value would otherwise read as the option left out and
// silently mean its default. Reports the first option of the command that
// was given one and returns true.
//
// The command line is read for one before the parse: the parser would take
// "--memory=" for "--memory" and the word after it for the value, and
// judge "--on-duplicate ''" by the option's own rule. What the parse then
// gives is checked after it.
bool reportEmptyBeforeParse(CommandLine& line, int argc, char** argv) {
  CLI::App* sub = argc >= 2 && isCommand(argv[1]) ? line.app.get_subcommand(argv[1]) : nullptr;
  if (!sub) return false;
  for (int i = 2; i < argc; i++) {
    const std::string word = argv[i];
    if (word == "--") break;
    if (word.size() < 3 || word.compare(0, 2, "--") != 0) continue;
    const size_t equals = word.find('=');
    const bool empty = equals == std::string::npos ? i + 1 < argc && argv[i + 1][0] == '\0' : equals + 1 == word.size();
    if (!empty) continue;
    const CLI::Option* option = sub->get_option_no_throw(word.substr(0, equals));
    if (!option || option->get_positional() || option->get_expected_min() == 0) continue;
    reportCommand(sub->get_name(), optionName(*option) + ": the value is empty");
    return true;
  }
  return false;
}

bool reportEmptyAfterParse(CommandLine& line) {
  for (CLI::App* sub : line.app.get_subcommands()) {
    for (const CLI::Option* option : sub->get_options()) {
      if (option->get_positional() || option->get_expected_min() == 0) continue;
      for (const std::string& value : option->results()) {
        if (!value.empty()) continue;
        reportCommand(sub->get_name(), optionName(*option) + ": the value is empty");
        return true;
      }
    }
  }
  return false;
}

// Parses the command line and runs the command it names. `commandName`
// receives the command's name as soon as it is known.
int parseAndRun(int argc, char** argv, std::string& commandName) {
  if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
    printf("holap %s\n", HOLAP_VERSION);
    return kExitOk;
  }
  if (argc >= 2 && argv[1][0] != '-' && !isCommand(argv[1])) return unknownCommand(argv[1]);
  CommandLine line;
  if (reportEmptyBeforeParse(line, argc, argv)) return kExitUnusable;
  try {
    line.app.parse(argc, argv);
  } catch (const CLI::RequiredError& error) {
    if (reportMissing(line)) return kExitUnusable;
    int code = line.app.exit(error);
    return code == 0 ? kExitOk : kExitUnusable;
  } catch (const CLI::ParseError& error) {
    int code = line.app.exit(error);
    return code == 0 ? kExitOk : kExitUnusable;
  }
  if (reportEmptyAfterParse(line)) return kExitUnusable;
  if (*line.help) return printHelp(line);
  for (auto& [sub, run] : line.commands) {
    if (!*sub) continue;
    commandName = sub->get_name();
    return run();
  }
  return kExitUnusable;
}

}  // namespace

}  // namespace holap_tool

int main(int argc, char** argv) {
  using namespace holap_tool;
  // Output is written in blocks; a lost block shows at the latest when
  // standard output is flushed and closed at the end.
  static char outputBuffer[1 << 16];
  setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
  std::string commandName = argc >= 2 && isCommand(argv[1]) ? argv[1] : "";
  const std::string who = commandName.empty() ? "holap" : "holap " + commandName;
  takeLibraryReports(commandName);
  int status = kExitUnusable;
  try {
    status = parseAndRun(argc, argv, commandName);
    finishStandardOutput();
  } catch (const OutputFailure& failure) {
    fprintf(stderr, "%s: cannot write the output: %s\n", who.c_str(), strerror(failure.error()));
    return kExitProblem;
  } catch (const std::bad_alloc&) {
    fprintf(stderr, "%s: out of memory\n", who.c_str());
    return kExitProblem;
  }
  return status;
}
