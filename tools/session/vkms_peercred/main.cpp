// kestrabel-vkms-peercred: runs the virtual-KMS control broker for one
// accepted connection, handing it the peer's uid as read from the kernel so
// the broker never trusts what the client says about itself.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

  int fail(const char *what) {
    std::fprintf(stderr, "kestrabel-vkms-peercred: %s: %s\n", what, std::strerror(errno));
    return 1;
  }

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argv[1][0] != '/') {
    std::fputs("kestrabel-vkms-peercred: an absolute broker path is required\n", stderr);
    return 2;
  }
  sockaddr_storage local {};
  socklen_t length = sizeof local;
  if (::getsockname(0, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
    return fail("standard input is not a socket");
  }
  if (length < sizeof(sa_family_t) || local.ss_family != AF_UNIX) {
    std::fputs("kestrabel-vkms-peercred: standard input is not an AF_UNIX socket\n", stderr);
    return 1;
  }
  // On a listening socket (a unit without Accept=yes) the kernel's record
  // is the listener's own, root's: only an accepted connection names the peer.
  int listening = 0;
  socklen_t listening_length = sizeof listening;
  if (::getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_length) != 0) {
    return fail("standard input is not a connected socket");
  }
  sockaddr_storage remote {};
  socklen_t remote_length = sizeof remote;
  if (listening) {
    errno = ENOTCONN;
    return fail("standard input is not a connected socket");
  }
  if (::getpeername(0, reinterpret_cast<sockaddr *>(&remote), &remote_length) != 0) {
    return fail("standard input is not a connected socket");
  }
  ucred peer {};
  socklen_t peer_length = sizeof peer;
  if (::getsockopt(0, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0) {
    return fail("could not obtain peer credentials");
  }
  if (peer_length != sizeof peer || peer.pid <= 0 || peer.uid == static_cast<uid_t>(-1)) {
    std::fputs("kestrabel-vkms-peercred: incomplete peer credentials\n", stderr);
    return 1;
  }
  std::string uid = std::to_string(peer.uid);
  std::vector<char *> args(argv + 1, argv + argc);
  args.push_back(uid.data());
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  return fail("could not execute the control broker");
}
