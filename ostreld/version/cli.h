#pragma once
// Command-line pieces the programs share: the "--version" flag and the message of a parse error.

#include <string>

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace ostrel::version {

// Adds "--version" to app: it prints "<program> <version line>" (Info::String) on standard output and
// ends the parse with CLI::CallForVersion, whose exit code is 0 (CLI::App::exit prints and returns it).
void AddVersionFlag(CLI::App& app, const std::string& program);

// The parser's message for e. Arguments that no command or option took (an unknown command, a
// misspelt flag) are named with the parser's own "not expected" message, also where the parser
// reported a missing sub-command or option first: the stray argument is the cause the user needs.
std::string ParseErrorMessage(const CLI::App& root, const CLI::ParseError& e);

}  // namespace ostrel::version
