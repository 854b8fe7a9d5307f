// quillmere-session-broker: serves one request of quillmere-session-exec on
// the socket-activated connection (descriptor 0) and exits.
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/frame.h"
#include "capabilities.h"
#include "execution.h"
#include "request_receive.h"
#include "session_snapshot.h"

namespace {

  constexpr int refused = 126;

  bool service_account(uid_t &uid, gid_t &gid) {
    passwd entry {};
    passwd *found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwnam_r("quillmere", &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
      return false;
    }
    uid = entry.pw_uid;
    gid = entry.pw_gid;
    return true;
  }

  bool peer_is_service(int fd, uid_t uid, gid_t gid) {
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || length != sizeof type || type != SOCK_SEQPACKET) {
      return false;
    }
    sockaddr_storage local {};
    length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0 || local.ss_family != AF_UNIX) {
      return false;
    }
    ucred peer {};
    length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer && peer.pid > 0 &&
           peer.uid == uid && peer.gid == gid;
  }

  void say(const char *text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
  }

}  // namespace

int main(int argc, char **) {
  using namespace session_broker;
  if (!broker_prove_privilege()) {
    return refused;
  }
  if (argc > 1) {
    return 2;
  }
  uid_t service_uid = 0;
  gid_t service_gid = 0;
  if (::getuid() != 0 || ::geteuid() != 0 || !service_account(service_uid, service_gid)) {
    return refused;
  }
  if (!peer_is_service(0, service_uid, service_gid)) {
    say("quillmere-session-broker: rejected unauthorized peer\n");
    return refused;
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<std::uint8_t[]> buffer {new (std::nothrow) std::uint8_t[session_frame::max_request_size]};
  if (!buffer) {
    return refused;
  }
  session_frame::request_t request;
  if (!receive_request(0, 5000, buffer.get(), request)) {
    say("quillmere-session-broker: rejected malformed request\n");
    return refused;
  }

  request_context_t context;
  context.connection = 0;
  context.generation = request.generation;
  context.service_gid = service_gid;
  context.argv.emplace_back("quillmere-session-exec");
  for (auto s : request.strings) {
    context.argv.emplace_back(s);
  }
  buffer.reset();

  if (!broker_load_session(context.snapshot, service_gid, context.generation)) {
    broker_send_refusal(0, context.generation, "Quillmere session is unavailable or changed.\n");
    return refused;
  }
  return run_request(context);
}
