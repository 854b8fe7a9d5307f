// Maintenance words: "quillmere status", "quillmere configure USER", ...
// recognised in the first argument before anything else runs, answered with a
// fixed text or by replacing the process with an outside program.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace cmdline {

  // The maintenance help; also the opening of the usage text.
  extern const std::string_view maintenance_help;

  // Where a packaged installation keeps its files (without the final newline).
  extern const std::string_view locations_text;

  // Decides whether argv[1] is a maintenance word. Empty optional: it is not.
  // Engaged and empty: a printing word or a word with the wrong arguments.
  // Engaged and non-empty: the argument vector to execute; its first element
  // is the program's absolute path. The pointers refer to static texts and to
  // argv itself.
  std::optional<std::vector<const char *>> maintenance_argv(int argc, char *argv[]);

  // Answers a maintenance word: prints, or executes the outside program.
  // Returns the exit code when main must end, nothing when argv holds no
  // maintenance word. Returns only when the program could not be executed.
  std::optional<int> answer_maintenance_word(int argc, char *argv[]);

}  // namespace cmdline
