// Checks of the options that name the host's own files (certificate, key,
// application list, state, credentials, log): what a path must be before
// the host takes it, so that a bad value neither keeps the host from
// starting nor has it read or overwrite a file of another kind.
#pragma once

#include <string>
#include <string_view>

namespace config {

  // True for the options checked here.
  bool is_checked_path_option(std::string_view name);

  enum class path_check_e {
    kind,  // start-up and reload: a regular file of the right kind, or creatable
    content,  // a write from the console: also what the file holds
  };

  // Why the option's (absolute) path is not fit for it; empty when it is.
  // A path is fit when it names a readable regular file of the option's
  // kind (writable too for the files the host writes), or nothing yet in a
  // folder (or a folder still to be made under one) the host may write.
  // The text never quotes what the file holds.
  std::string path_option_problem(std::string_view name, const std::string &path, path_check_e depth);

}  // namespace config
