// The command table and its handlers.
#include "entry/commands.h"

#include <cstring>
#include <exception>

#include "config/command_line.h"
#include "http/credentials.h"
#include "foundation/logging.h"

namespace cmdline {

  const std::map<std::string_view, command_t> commands {
    {"creds", creds},
    {"help", help},
    {"version", version},
  };

  int creds(const char *program, int argc, char **argv) {
    if (argc < 2 || std::strcmp(argv[0], "help") == 0 || std::strcmp(argv[1], "help") == 0) {
      print_usage(program);
      return 0;
    }
    try {
      return http::save_user_credentials(argv[0], argv[1]);
    } catch (const std::exception &e) {
      // The credentials file's folder could not even be inspected.
      QM_LOG(error) << "Couldn't read user credentials: " << e.what();
      return -1;
    }
  }

  int help(const char *program, int, char **) {
    print_usage(program);
    return 0;
  }

  int version(const char *, int, char **) {
    return 0;
  }

}  // namespace cmdline
