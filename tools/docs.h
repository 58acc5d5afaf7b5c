// The man page and the bash completion of the holap tool, generated from the
// same command table and option texts that --help prints, so that they
// cannot drift from it.
#ifndef HOLAP_TOOL_DOCS_H
#define HOLAP_TOOL_DOCS_H

#include <CLI/CLI.hpp>

#include <string>

namespace holap_tool {

// holap.1 in roff (man(7)) for the command line `app`.
std::string manPage(const CLI::App& app, const std::string& version);

// A bash completion script: commands, then each command's options, then
// file names.
std::string bashCompletion(const CLI::App& app);

}  // namespace holap_tool

#endif
