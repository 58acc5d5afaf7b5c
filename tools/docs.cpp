/*
 * Walks the CLI11 command table and turns its names, options and descriptions into two texts, a
 * roff manual page and a bash completion script. Both builders take their commands and options
 * from the same two helpers, so a hidden option shows in neither. The manual page is put together
 * front to back, with table text escaped before any font or request markup is put around it. The
 * completion script starts from a fixed template whose placeholders are filled in last.
 */
#include "docs.h"

namespace holap_tool {

namespace {

// The filter that accepts everything matters: without one CLI11 gives only the subcommands met
// while parsing, not those defined.
std::vector<const CLI::App*> commandsOf(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App*) { return true; });
}

// The options a user is told of: not the hidden ones, nor --help, which
// every command has.
std::vector<const CLI::Option*> optionsOf(const CLI::App& command) {
  return command.get_options([](const CLI::Option* option) {
    // An empty group is how CLI11 marks a hidden option. The name compared is the whole joined
    // list, short names first.
    return !option->get_group().empty() && option->get_name(false, true) != "-h,--help";
  });
}

// Text set as roff: backslashes and leading dots or quotes cannot act as
// requests, hyphens stay hyphens.
std::string roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  // The zero-width \& keeps the dot or quote from being the first character of a line, where roff
  // would read a request: ".x" becomes "\&.x" and still prints as ".x".
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// "--box BOX", "FILE" or "-h, --help" as the synopsis writes it.
std::string optionName(const CLI::Option* option) {
  // An option with a positional name goes by that name alone, without its type.
  if (option->get_positional()) return option->get_name(true, false);
  std::string names = option->get_name(false, true);
  if (option->get_expected_min() > 0 || option->get_type_size() > 0) {
    std::string type = option->get_type_name();
    if (!type.empty()) names += " " + type;
  }
  return names;
}

std::string usageOf(const CLI::App& command) {
  std::string usage = "\\fBholap " + roff(command.get_name()) + "\\fR";
  for (const CLI::Option* option : optionsOf(command)) {
    // Escaping comes before the font marks, since roff() would turn their backslashes into printed
    // ones. An optional positional COORDS that repeats ends up as [\fICOORDS\fR ...].
    std::string name = roff(optionName(option));
    if (option->get_positional()) name = "\\fI" + name + "\\fR";
    if (option->get_items_expected_max() > 1) name += " ...";
    usage += " " + (option->get_required() ? name : "[" + name + "]");
  }
  return usage;
}

}  // namespace

std::string manPage(const CLI::App& app, const std::string& version) {
  std::string page;
  page += ".TH HOLAP 1 \"\" \"holap " + roff(version) + "\" \"User Commands\"\n";
  // The text used is what follows the first ": " of the app's description, which therefore has to
  // contain one.
  page += ".SH NAME\nholap \\- " + roff(app.get_description().substr(app.get_description().find(": ") + 2)) + "\n";
  page += ".SH SYNOPSIS\n";
  page += "\\fBholap\\fR \\fICOMMAND\\fR [\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]\n.br\n";
  page += "\\fBholap \\-\\-version\\fR\n.br\n\\fBholap \\-\\-help\\fR\n";
  page += ".SH DESCRIPTION\n";
  page += "\\fBholap\\fR " + roff(app.get_description().substr(app.get_description().find(": ") + 2)) + ".\n";
  page += "Every command takes \\fB\\-\\-help\\fR; \\fBholap help\\fR \\fICOMMAND\\fR prints the same.\n";
  page += "Data goes to standard output; every report goes to standard error.\n";
  page += ".SH COMMANDS\n";
  for (const CLI::App* command : commandsOf(app)) {
    page += ".SS " + roff(command->get_name()) + "\n";
    page += usageOf(*command) + "\n.PP\n" + roff(command->get_description()) + ".\n";
    for (const CLI::Option* option : optionsOf(*command)) {
      // .TP takes the next line as the tag and indents what follows, so the name and the
      // description must stay on separate lines.
      page += ".TP\n\\fB" + roff(optionName(option)) + "\\fR\n" + roff(option->get_description()) + "\n";
    }
  }
  page += ".SH EXIT STATUS\n";
  page +=
      "0 on success, 1 when a command ran and found a problem (a failed check, a failed tuple, output that "
      "could not be written, memory that ran out), 2 on bad usage or an unreadable input.\n";
  page += ".SH EXAMPLES\n.nf\n";
  // The examples don't pass through roff(), so their hyphens are escaped by hand; .nf keeps each
  // on its own line.
  page += "holap build \\-\\-dims 100,200,50 \\-\\-chunks 10,10,10 \\-\\-cell\\-size 4 rows.txt sales.holap\n";
  page += "holap get sales.holap 3,4,0 \"7 8 9\"\n";
  page += "holap dump sales.holap | cut \\-d' ' \\-f1\\-3 | holap get sales.holap\n";
  page += "holap stats sales.holap \\-\\-box 0:9,*,3\n";
  page +=
      "holap sum sales.holap \\-\\-by region \\-\\-where month=2024\\-01..2024\\-06 \\-\\-where region=North,South\n";
  page += "holap stats sales.holap \\-\\-measure revenue \\-\\-by region,month \\-\\-json\n";
  page += "holap get sales.holap region=North,product=SKU\\-1,month=2024\\-05\n";
  page += ".fi\n";
  return page;
}

namespace {

// The script, with @COMMANDS@ and @CASES@ (one case per command, giving its
// options) to fill in.
const char kCompletionScript[] = R"(# bash completion for holap, generated from its --help
_holap() {
  local current=${COMP_WORDS[COMP_CWORD]}
  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W "@COMMANDS@ --help --version" -- "$current"))
    return
  fi
  local options=
  case ${COMP_WORDS[1]} in
@CASES@    help) COMPREPLY=($(compgen -W "@COMMANDS@" -- "$current")); return ;;
  esac
  if [[ $current == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$current"))
  else
    COMPREPLY=($(compgen -f -- "$current"))
  fi
}
complete -o filenames -F _holap holap
)";

void replaceAll(std::string& text, const std::string& placeholder, const std::string& value) {
  // Each search starts again from the beginning, so `value` must not contain `placeholder`, or the
  // loop would never end.
  for (size_t at; (at = text.find(placeholder)) != std::string::npos;) text.replace(at, placeholder.size(), value);
}

}  // namespace

std::string bashCompletion(const CLI::App& app) {
  std::string commands;
  std::string cases;
  for (const CLI::App* command : commandsOf(app)) {
    commands += (commands.empty() ? "" : " ") + command->get_name();
    if (command->get_name() == "help") continue;  // it completes command names
    // Added by hand because optionsOf leaves it out.
    std::string options = "--help";
    for (const CLI::Option* option : optionsOf(*command)) {
      for (const std::string& name : option->get_lnames()) options += " --" + name;
      for (const std::string& name : option->get_snames()) options += " -" + name;
    }
    // For a command get whose one named option is --threads, this gives: get) options="--help
    // --threads" ;;
    cases += "    " + command->get_name() + ") options=\"" + options + "\" ;;\n";
  }
  std::string script = kCompletionScript;
  replaceAll(script, "@CASES@", cases);
  replaceAll(script, "@COMMANDS@", commands);
  return script;
}

}  // namespace holap_tool
