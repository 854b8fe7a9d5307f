// Commands given on the command line as two dashes and a name
// ("--creds user password"), run by main once logging has started.
#pragma once

#include <map>
#include <string_view>

namespace cmdline {

  // Handler: program path, the number of words after the command, those words.
  using command_t = int (*)(const char *program, int argc, char **argv);

  // In name order: "creds", "help", "version".
  extern const std::map<std::string_view, command_t> commands;

  // Stores the web console's user name and password (as a salted hash);
  // prints the usage instead when a word is missing or is "help".
  int creds(const char *program, int argc, char **argv);

  // Prints the usage.
  int help(const char *program, int argc, char **argv);

  // The version line is in the log already.
  int version(const char *program, int argc, char **argv);

}  // namespace cmdline
