// A stand-in for the private capture helper: answers on descriptor 3. An
// open-card request succeeds; every other kind gets an ENOSYS error reply.
// It leaves when the host closes its end.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

int main() {
  for (;;) {
    std::uint8_t request[56];
    const ssize_t n = recv(3, request, sizeof(request), 0);
    if (n <= 0) {
      return 0;
    }
    std::uint8_t reply[216] {};
    std::memcpy(reply, request, 8);
    const std::uint16_t kind = static_cast<std::uint16_t>(request[6] | request[7] << 8);
    const std::uint32_t status = kind == 1 ? 0 : ENOSYS;
    std::memcpy(reply + 8, &status, 4);
    if (send(3, reply, sizeof(reply), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(reply))) {
      return 1;
    }
  }
}
