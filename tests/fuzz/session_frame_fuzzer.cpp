// The session broker's request checks and command table on arbitrary
// datagrams, and the client's reply checks on the same bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "broker/command_table.h"
#include "common/frame.h"

namespace {

  void check(bool condition, const char *what) {
    if (!condition) {
      std::fprintf(stderr, "fuzz check failed: %s\n", what);
      std::abort();
    }
  }

  session_broker::broker_session desktop_session() {
    session_broker::broker_session s {};
    std::strcpy(s.session, "fuzz");
    std::strcpy(s.role, "desktop");
    std::strcpy(s.user, "deskuser");
    std::strcpy(s.home, "/home/deskuser");
    std::strcpy(s.runtime, "/run/user/1001");
    std::strcpy(s.display, "wayland-0");
    s.generation = 7;
    s.uid = s.gid = 1001;
    s.groups[0] = 1001;
    s.group_count = 1;
    return s;
  }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace session_frame;
  request_t request;
  if (parse_request(data, size, request)) {
    check(!request.strings.empty() && request.strings.size() <= max_strings, "string count");
    // An accepted request is exactly what the client would have built.
    const auto rebuilt = build_request(request.generation, request.strings);
    check(rebuilt.size() == size && std::memcmp(rebuilt.data(), data, size) == 0, "request round trip");
    check(check_request_strings(request.strings) == 0, "client accepts what the broker accepts");
    std::vector<std::string> argv {"quillmere-session-exec"};
    argv.insert(argv.end(), request.strings.begin(), request.strings.end());
    static const auto session = desktop_session();
    const auto command = session_broker::broker_validate_command(argv, session, 991, "/nonexistent/session-commands");
    if (command.outcome == session_broker::outcome_e::run || command.outcome == session_broker::outcome_e::unit) {
      check(!command.program.empty() && command.program[0] == '/' && !command.argv.empty(), "a fixed program");
      for (const auto &a : command.argv) {
        check(a.find('\0') == std::string::npos, "no NUL in an argument");
      }
    }
  }
  const auto reply = check_reply(data, size, false, 7);
  if (reply.kind == reply_e::output) {
    check(reply.payload_length >= 1 && reply.payload_length <= max_output_payload, "output size");
  }
  if (reply.kind == reply_e::exit) {
    check(reply.status <= 255, "exit status");
  }
  return 0;
}
