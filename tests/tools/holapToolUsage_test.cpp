// The holap tool's face: its version, its help, a mistyped command, and the
// man page and bash completion installed beside it.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/testSupport.h"

using testing_support::fileExists;
using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::runProcess;
using testing_support::splitLines;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

ProcessResult holap(const std::vector<std::string>& arguments) { return testing_support::runTool(arguments); }

// The tests walk this list and expect each name in the help, the man page and the completion
// script. "help" is in it as a command of its own, so a loop that needs a cube has to pass over
// it.
const std::vector<std::string> kCommands{"build", "info", "get", "check", "dump",  "sum",
                                         "count", "min",  "max", "mean",  "stats", "help"};

class HolapToolUsageTest : public testing_support::ToolTest {};

TEST_F(HolapToolUsageTest, VersionIsOneLine) {
  ProcessResult result = holap({"--version"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(result.err.empty());
  // An ASSERT, because the next step cuts off these six characters, and substr throws when the
  // text is shorter than that.
  ASSERT_EQ(result.out.rfind("holap ", 0), 0u) << result.out;
  std::string version = result.out.substr(6);
  // The first character that is neither a digit nor a dot must be the last of the text. For
  // "1.2\n" that is index 3 of 4 characters, so a second line or a suffix after the number would
  // fail.
  EXPECT_EQ(version.find_first_not_of("0123456789."), version.size() - 1) << result.out;
  EXPECT_EQ(version.back(), '\n');
}

TEST_F(HolapToolUsageTest, HelpNamesEveryCommandAndExplainsEach) {
  ProcessResult help = holap({"help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.out, holap({"--help"}).out);
  for (const std::string& command : kCommands) {
    SCOPED_TRACE(command);
    // The line start, the two blanks in front and the blank behind tie the name to its own entry
    // in the list, so "sum" is not found inside some other word.
    EXPECT_NE(help.out.find("\n  " + command + " "), std::string::npos) << help.out;
    ProcessResult one = holap({"help", command});
    EXPECT_EQ(one.exitStatus, 0);
    EXPECT_NE(one.out.find("Usage: holap " + command), std::string::npos) << one.out;
    EXPECT_EQ(one.out, holap({command, "--help"}).out);
  }
}

TEST_F(HolapToolUsageTest, AnUnknownCommandIsNamedWithTheLikelyOne) {
  struct Case {
    std::vector<std::string> arguments;
    std::string firstLine;
  } cases[] = {
      {{"biuld"}, "holap: unknown command 'biuld' (did you mean 'build'?)"},
      {{"chekc", "x.holap"}, "holap: unknown command 'chekc' (did you mean 'check'?)"},
      {{"stat"}, "holap: unknown command 'stat' (did you mean 'stats'?)"},
      {{"inof", "x.holap"}, "holap: unknown command 'inof' (did you mean 'info'?)"},
      {{"sumn"}, "holap: unknown command 'sumn' (did you mean 'sum'?)"},
      {{"frobnicate"}, "holap: unknown command 'frobnicate'"},
      {{"help", "biuld"}, "holap: unknown command 'biuld' (did you mean 'build'?)"},
      {{"bad\x1b[0m"}, "holap: unknown command 'bad\\x1b[0m'"},
  };
  // The near misses are swapped letters, a letter left out and a letter too many. "frobnicate"
  // resembles no command, so its line ends without a suggestion.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    ProcessResult result = holap(c.arguments);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_TRUE(result.out.empty());
    // Only the first line is compared. If there is no newline, find returns npos and substr takes
    // the whole text.
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.firstLine);
  }
}

// Every option of every command that takes a value, as its help lists it
// ("  --memory SIZE ..."): an option added later is covered without a
// change here.
TEST_F(HolapToolUsageTest, AnEmptyOptionValueIsRefusedNamingTheOption) {
  TempDir dir;
  const std::string rows = dir.file("rows.txt"), cube = dir.file("cube.holap"), built = dir.file("built.holap");
  writeFile(rows, "0 5\n3 7\n");
  // A sound cube for the commands that read one, so that the empty value is the only thing wrong
  // with their command lines.
  ASSERT_EQ(holap({"build", "--dims", "4", rows, cube}).exitStatus, 0);
  // Matches two blanks, a long option, one blank and the capital that begins the name of its
  // value. An option listed without a value, such as --json, does not match.
  const std::regex valueOption("^  (--[a-z-]+) [A-Z]");
  // Collects what the pattern found. If the layout of the help changed and nothing matched, the
  // loop would pass without trying an option; the list of expected options after it turns that
  // into a failure.
  std::set<std::string> seen;
  for (const std::string& command : kCommands) {
    if (command == "help") continue;
    std::vector<std::string> positionals =
        command == "build" ? std::vector<std::string>{rows, built} : std::vector<std::string>{cube};
    for (const std::string& line : splitLines(holap({"help", command}).out)) {
      std::smatch match;
      if (!std::regex_search(line, match, valueOption)) continue;
      const std::string option = match[1];
      seen.insert(command + " " + option);
      const std::vector<std::vector<std::string>> forms = {{option, ""},
                                                           {option + "="}};  // "--memory ''" and "--memory="
      for (const std::vector<std::string>& form : forms) {
        for (bool first : {true, false}) {  // before the positionals, where "--memory=" could take the next word
          std::vector<std::string> arguments{command};
          if (!first) arguments.insert(arguments.end(), positionals.begin(), positionals.end());
          arguments.insert(arguments.end(), form.begin(), form.end());
          if (first) arguments.insert(arguments.end(), positionals.begin(), positionals.end());
          SCOPED_TRACE(command + " " + form[0] + (first ? " first" : " last"));
          ProcessResult result = holap(arguments);
          EXPECT_EQ(result.exitStatus, 2);
          EXPECT_EQ(result.err, "holap " + command + ": " + option + ": the value is empty\n");
          EXPECT_TRUE(result.out.empty()) << result.out;
          // A refused build must not have begun its output file.
          EXPECT_FALSE(fileExists(built));
        }
      }
    }
  }
  for (const char* expected :
       {"build --dims", "build --chunks", "build --cell-size", "build --on-duplicate", "build --delimiter",
        "build --columns", "build --memory", "build --threads", "build --tmp-dir", "get --threads", "dump --box",
        "sum --box", "sum --by", "stats --threads"})
    EXPECT_EQ(seen.count(expected), 1u) << expected;
  // The hidden options of help too.
  for (const char* option : {"--write-man-page", "--write-bash-completion"}) {
    ProcessResult result = holap({"help", option, ""});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.err, std::string("holap help: ") + option + ": the value is empty\n");
  }
}

// Installs the tool's component into a fresh prefix.
class InstalledTool : public ::testing::Test {
 protected:
  void SetUp() override {
    HOLAP_SKIP_WITHOUT_TOOL();
    // cmake --install copies files out of the build tree and builds nothing. Its list of copied
    // files is thrown away, while standard error is kept for the failure message.
    ProcessResult installed = runProcess({"/bin/sh", "-c",
                                          std::string("cmake --install '") + HOLAP_BINARY_DIR +
                                              "' --component holap-tool --prefix '" + prefix.path() + "' >/dev/null"},
                                         "");
    // After a fatal failure in SetUp, gtest does not run the test body, which would otherwise
    // report each missing file as a fault of its own.
    ASSERT_EQ(installed.exitStatus, 0) << installed.err;
  }
  TempDir prefix;
};

TEST_F(InstalledTool, ProgramManPageAndCompletionAreInstalled) {
  EXPECT_TRUE(fileExists(prefix.file("bin/holap")));
  std::string page = readFile(prefix.file("share/man/man1/holap.1"));
  std::string completion = readFile(prefix.file("share/bash-completion/completions/holap"));
  EXPECT_EQ(page.rfind(".TH HOLAP 1", 0), 0u);
  for (const std::string& command : kCommands) {
    EXPECT_NE(page.find(".SS " + command + "\n"), std::string::npos) << command;
    EXPECT_NE(completion.find(" " + command), std::string::npos) << command;
  }
  // The source of a man page writes a plain hyphen as \-, so --box stands there as \-\-box; the
  // C++ literal doubles each backslash.
  EXPECT_NE(page.find("\\-\\-box"), std::string::npos);
  EXPECT_NE(page.find(".SH EXIT STATUS"), std::string::npos);
}

TEST_F(InstalledTool, CompletionCompletesCommandsAndOptions) {
  std::string script = prefix.file("share/bash-completion/completions/holap");
  // Plays the part of bash: it sets the words typed so far and the index of the word being
  // completed, calls the completion function and prints its candidates joined by blanks. `current`
  // counts the program's name as word 0, so in "holap build --ch" the unfinished word is 2.
  auto complete = [&](const std::string& words, int current) {
    std::string line = "source '" + script + "'; COMP_WORDS=(" + words + "); COMP_CWORD=" + std::to_string(current) +
                       "; _holap; echo \"${COMPREPLY[*]}\"";
    return runProcess({"/bin/bash", "-c", line}, "").out;
  };
  EXPECT_EQ(complete("holap bu", 1), "build\n");
  EXPECT_EQ(complete("holap s", 1), "sum stats\n");
  EXPECT_EQ(complete("holap build --ch", 2), "--chunks\n");
  EXPECT_EQ(complete("holap stats x.holap --", 3),
            "--help --box --where --by --measure --all-groups --threads --json\n");
  EXPECT_EQ(complete("holap sum x.holap --a", 3), "--all-groups\n");
  EXPECT_EQ(complete("holap info x.holap --", 3), "--help --pages --json\n");
  EXPECT_EQ(complete("holap help du", 2), "dump\n");
}

}  // namespace
