// Command-line parsing, the first application of the configuration and the
// usage text.
#include "config/command_line.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "config/config.h"
#include "config/hot_reload.h"
#include "config/maintenance.h"
#include "config/runtime_overrides.h"
#include "foundation/file_handler.h"
#include "foundation/host_records.h"
#include "foundation/log_file.h"
#include "foundation/logging.h"

namespace cmdline {

  void print_usage(const char *program) {
    // A command prints it once logging runs: the sink's pending lines go
    // first so that the two do not mix on standard output.
    logging::flush();
    std::cout << maintenance_help << std::endl
              << "Usage: " << program << " [options] [/path/to/configuration_file] [--cmd]" << std::endl
              << "    Any configurable option can be overwritten with: \"name=value\"" << std::endl
              << std::endl
              << "    Note: The configuration will be created if it doesn't exist." << std::endl
              << std::endl
              << "    --help                    | print help" << std::endl
              << "    --creds username password | set user credentials for the Web manager" << std::endl
              << "    --version                 | print the version of Quillmere" << std::endl
              << std::endl
              << "    flags" << std::endl
              << "        -0 | Read PIN from stdin" << std::endl
              << "        -1 | Do not load previously saved state and do retain any state after shutdown" << std::endl
              << "           | Effectively starting as if for the first time without overwriting any pairings with your devices" << std::endl
              << "        -2 | Force replacement of headers in video stream" << std::endl
              << "        -p | Enable/Disable UPnP" << std::endl
              << std::endl;
  }

}  // namespace cmdline

namespace config {

  namespace {

    // Reads the file and applies it with the command-line overrides on top.
    // Throws the file-system errors of the folder and file steps.
    bool read_and_apply(const std::string &config_file, const vars_t &command_line) {
      file_handler::ensure_directory(platf::application_data_dir().string());
      if (!std::filesystem::exists(config_file)) {
        std::ofstream create {config_file};
      }
      auto vars = parse_config_text(file_handler::read_file(config_file));

      {
        std::unique_lock lk {config_lock};
        command_line_overrides = command_line;
      }
      merge_overrides(vars, command_line);
      capture_configured_adapter(vars);
      const vars_t taken = vars;
      if (!apply_config(vars)) {
        return false;
      }
      std::unique_lock lk {config_lock};
      taken_options = {taken, taken};
      return true;
    }

  }  // namespace

  int parse(int argc, char *argv[]) {
    init_defaults();

    vars_t command_line;
    std::string config_file;
    cmd_t cmd;
    for (int i = 1; i < argc; ++i) {
      const char *arg = argv[i];
      if (std::strcmp(arg, "--help") == 0) {
        cmdline::print_usage(argv[0]);
        return parse_usage_shown;
      }
      if (std::strncmp(arg, "--", 2) == 0) {
        // Every later argument belongs to the command.
        cmd.name = arg + 2;
        cmd.argc = argc - i - 1;
        cmd.argv = argv + i + 1;
        break;
      }
      if (arg[0] == '-') {
        if (apply_flags(arg + 1) != 0) {
          cmdline::print_usage(argv[0]);
          return parse_failed;
        }
        continue;
      }
      const char *end = arg + std::strlen(arg);
      if (std::find(arg, end, '=') == end) {
        config_file = arg;
        continue;
      }
      auto line = parse_option_line(arg, end);
      if (!line.option) {
        cmdline::print_usage(argv[0]);
        return parse_failed;
      }
      command_line.insert_or_assign(std::move(line.option->first), std::move(line.option->second));
    }

    // Kept across every reset of the records; written before other threads
    // exist.
    {
      std::unique_lock lk {config_lock};
      if (!config_file.empty()) {
        marrowby.config_file = config_file;
      }
      marrowby.cmd = cmd;
      config_file = marrowby.config_file;
    }

    try {
      if (!read_and_apply(config_file, command_line)) {
        // apply_config has said why.
        return parse_failed;
      }
    } catch (const std::exception &e) {
      QM_LOG(fatal) << "Failed to apply config: " << e.what();
      return parse_failed;
    }

    try {
      statefile::save_snapshot_exclude_devices();
    } catch (const std::exception &e) {
      QM_LOG(fatal) << "Failed to apply config: " << e.what();
    }
    return parse_applied;
  }

}  // namespace config
