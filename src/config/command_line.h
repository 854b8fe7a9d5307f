// The command line of quillmere: "--help", a command given as two dashes
// and its name, flag letters, the configuration file's path and
// "name=value" overrides; then the configuration is read and applied.
#pragma once

namespace config {

  // Results of parse.
  inline constexpr int parse_applied = 0;  // configuration applied, go on
  inline constexpr int parse_usage_shown = 1;  // "--help" answered
  inline constexpr int parse_failed = -1;  // bad argument or configuration not applied

  // Parses argv, makes sure the configuration folder and file exist, reads
  // the file, lays the command-line overrides over it and applies the result.
  int parse(int argc, char *argv[]);

}  // namespace config

namespace cmdline {

  // Writes the usage text to standard output.
  void print_usage(const char *program);

}  // namespace cmdline
