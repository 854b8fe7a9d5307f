// A stand-in for the private capture helper: answers on descriptor 3 and
// leaves when the host closes its end.
//
// Without arguments an open-card request succeeds and every other kind gets
// an ENOSYS error reply.
//
// With "present <period_us> <width> <height> <crtc>" it plays a virtual
// driver that presents a new frame every period from its start: a wait
// answers the newest presentation (or waits for the next one within the
// request's timeout), an export hands out a memfd of width x height XRGB
// pixels whose bytes all hold the presented sequence's low byte.
//
// With "present-card <period_us>" it plays the driver on a real card: the
// open-card request opens the card of that device number with CAP_SYS_ADMIN
// (a permitted file capability) raised, a framebuffer read or an export hands
// out the DMA-BUF of the framebuffer (the one named, or the one on the CRTC's
// primary plane), and presentations follow the same clock. A third argument
// "short-cursor" hands out a buffer too small for the cursor plane's
// framebuffer when that one is read, so that mapping it fails.
//
// Started without arguments, as the host starts its helper, it takes its
// arguments from the file of its own path with ".args" appended, one per line,
// when there is one.
#include <fcntl.h>
#include <sys/capability.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

  std::int64_t now_ns() {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t {ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }

  void sleep_until_ns(std::int64_t when) {
    timespec ts {static_cast<time_t>(when / 1'000'000'000), static_cast<long>(when % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }

  template<class T>
  void put(std::uint8_t *reply, std::size_t offset, T value) {
    std::memcpy(reply + offset, &value, sizeof(value));
  }

  template<class T>
  T get(const std::uint8_t *request, std::size_t offset) {
    T value;
    std::memcpy(&value, request + offset, sizeof(value));
    return value;
  }

  bool send_reply(const std::uint8_t *reply, int fd) {
    iovec iov {const_cast<std::uint8_t *>(reply), 216};
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] {};
    if (fd >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      cmsghdr *c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    return sendmsg(3, &msg, MSG_NOSIGNAL) == 216;
  }

  // The card with the device number, opened with CAP_SYS_ADMIN effective
  // from here on; -1 when it cannot be.
  int open_card_by_number(std::uint32_t major_number, std::uint32_t minor_number) {
    cap_t caps = cap_get_proc();
    const cap_value_t admin = CAP_SYS_ADMIN;
    const bool raised = caps && cap_set_flag(caps, CAP_EFFECTIVE, 1, &admin, CAP_SET) == 0 && cap_set_proc(caps) == 0;
    cap_free(caps);
    if (!raised) {
      return -1;
    }
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator {"/dev/dri", ec}) {
      struct stat st {};
      if (stat(entry.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == major_number && minor(st.st_rdev) == minor_number) {
        const int fd = open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
          drmSetClientCap(fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1);
        }
        return fd;
      }
    }
    return -1;
  }

  // The plane's type property (DRM_PLANE_TYPE_*), or ~0 when unreadable.
  std::uint64_t plane_type(int card, std::uint32_t plane_id) {
    std::uint64_t type = ~0ull;
    drmModeObjectPropertiesPtr props = drmModeObjectGetProperties(card, plane_id, DRM_MODE_OBJECT_PLANE);
    for (std::uint32_t p = 0; props && p < props->count_props; ++p) {
      drmModePropertyPtr property = drmModeGetProperty(card, props->props[p]);
      if (property && std::strcmp(property->name, "type") == 0) {
        type = props->prop_values[p];
      }
      drmModeFreeProperty(property);
    }
    drmModeFreeObjectProperties(props);
    return type;
  }

  // The framebuffer on the primary plane shown on `crtc`; 0 when none.
  std::uint32_t primary_framebuffer(int card, std::uint32_t crtc) {
    std::uint32_t fb = 0;
    drmModePlaneResPtr planes = drmModeGetPlaneResources(card);
    for (std::uint32_t i = 0; planes && i < planes->count_planes && !fb; ++i) {
      drmModePlanePtr plane = drmModeGetPlane(card, planes->planes[i]);
      if (plane && plane->crtc_id == crtc && plane->fb_id && plane_type(card, plane->plane_id) == DRM_PLANE_TYPE_PRIMARY) {
        fb = plane->fb_id;
      }
      drmModeFreePlane(plane);
    }
    drmModeFreePlaneResources(planes);
    return fb;
  }

  // A DMA-BUF of a 16x16 dumb buffer of the card's own; -1 on failure.
  int small_buffer(int card) {
    drm_mode_create_dumb create {};
    create.width = 16;
    create.height = 16;
    create.bpp = 32;
    if (drmIoctl(card, DRM_IOCTL_MODE_CREATE_DUMB, &create) != 0) {
      return -1;
    }
    int fd = -1;
    drmPrimeHandleToFD(card, create.handle, DRM_CLOEXEC, &fd);
    drm_gem_close close_request {create.handle, 0};
    drmIoctl(card, DRM_IOCTL_GEM_CLOSE, &close_request);
    return fd;
  }

  // Fills a frame record (offset 40 on) for a one-plane framebuffer and
  // exports its buffer; the descriptor, or -1.
  int export_framebuffer(int card, std::uint32_t fb_id, std::uint8_t *reply) {
    drmModeFB2Ptr fb = drmModeGetFB2(card, fb_id);
    if (!fb || !fb->handles[0]) {
      drmModeFreeFB2(fb);
      return -1;
    }
    int fd = -1;
    drmPrimeHandleToFD(card, fb->handles[0], DRM_CLOEXEC, &fd);
    put<std::uint32_t>(reply, 40, 1);
    put<std::uint32_t>(reply, 44, fb->width);
    put<std::uint32_t>(reply, 48, fb->height);
    put<std::uint32_t>(reply, 52, fb->pixel_format);
    put<std::uint64_t>(reply, 56, fb->flags & DRM_MODE_FB_MODIFIERS ? fb->modifier : 0x00FFFFFFFFFFFFFFull);  // invalid: implicit
    put<std::uint32_t>(reply, 64, 1);
    for (int i = 0; i < 4; ++i) {
      put<std::int32_t>(reply, 68 + 4 * i, i == 0 ? 0 : -1);
      put<std::int32_t>(reply, 116 + 4 * i, -1);
    }
    put<std::uint32_t>(reply, 84, fb->pitches[0]);
    put<std::uint32_t>(reply, 100, fb->offsets[0]);
    drm_gem_close close_request {fb->handles[0], 0};
    drmIoctl(card, DRM_IOCTL_GEM_CLOSE, &close_request);
    drmModeFreeFB2(fb);
    return fd;
  }

  struct player_t {
    int card = -1;  // present-card: the card played
    std::int64_t start = now_ns();
    std::int64_t period_ns = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t crtc = 0;
    bool card_mode = false;
    bool short_cursor = false;

    // The newest presentation at `t`: sequence (from 1) and its time.
    std::uint64_t sequence_at(std::int64_t t) const { return static_cast<std::uint64_t>((t - start) / period_ns) + 1; }

    std::int64_t time_of(std::uint64_t sequence) const { return start + static_cast<std::int64_t>(sequence - 1) * period_ns; }

    bool answer(const std::uint8_t *request, std::uint8_t *reply) {
      const auto kind = get<std::uint16_t>(request, 6);
      if (kind == 1) {
        if (card_mode) {
          card = open_card_by_number(get<std::uint32_t>(request, 8), get<std::uint32_t>(request, 12));
          if (card < 0) {
            put<std::uint32_t>(reply, 8, EACCES);
          }
        }
        return send_reply(reply, -1);
      }
      if (kind == 2 && card >= 0) {
        int fd = export_framebuffer(card, get<std::uint32_t>(request, 24), reply);
        if (fd >= 0 && short_cursor && plane_type(card, get<std::uint32_t>(request, 20)) == DRM_PLANE_TYPE_CURSOR) {
          close(fd);
          fd = small_buffer(card);
        }
        if (fd < 0) {
          std::memset(reply + 8, 0, 216 - 8);
          put<std::uint32_t>(reply, 8, EIO);
          return send_reply(reply, -1);
        }
        put<std::uint32_t>(reply, 12, 1);
        put<std::uint32_t>(reply, 16, 1);
        put<std::uint32_t>(reply, 20, get<std::uint32_t>(request, 16));
        const bool sent = send_reply(reply, fd);
        close(fd);
        return sent;
      }
      if (kind == 3) {
        const auto timeout = get<std::uint32_t>(request, 28);
        const auto seen = get<std::uint64_t>(request, 32);
        const std::int64_t deadline = now_ns() + std::int64_t {timeout} * 1'000'000;
        std::uint64_t seq = sequence_at(now_ns());
        if (seq <= seen && time_of(seen + 1) <= deadline) {
          sleep_until_ns(time_of(seen + 1));
          seq = sequence_at(now_ns());
        }
        const bool newer = seq > seen;
        if (!newer && timeout) {
          sleep_until_ns(deadline);
        }
        put<std::uint32_t>(reply, 168, 1);
        put<std::uint32_t>(reply, 172, card_mode ? get<std::uint32_t>(request, 16) : crtc);
        put<std::uint64_t>(reply, 176, newer ? seq : seen);
        put<std::int64_t>(reply, 184, newer ? time_of(seq) : 0);
        put<std::uint32_t>(reply, 192, timeout);
        put<std::uint32_t>(reply, 196, newer ? 1 : 2);
        return send_reply(reply, -1);
      }
      if (kind == 4 && card >= 0) {
        const std::uint64_t seq = sequence_at(now_ns());
        const std::uint32_t crtc_id = get<std::uint32_t>(request, 16);
        const int fd = export_framebuffer(card, primary_framebuffer(card, crtc_id), reply);
        if (fd < 0) {
          std::memset(reply + 8, 0, 216 - 8);
          put<std::uint32_t>(reply, 8, EIO);
          return send_reply(reply, -1);
        }
        put<std::uint32_t>(reply, 12, 1);
        put<std::uint32_t>(reply, 16, 1);
        put<std::uint32_t>(reply, 20, crtc_id);
        put<std::uint64_t>(reply, 24, seq);
        put<std::int64_t>(reply, 32, time_of(seq));
        const bool sent = send_reply(reply, fd);
        close(fd);
        return sent;
      }
      if (kind == 4) {
        const std::uint64_t seq = sequence_at(now_ns());
        const std::size_t size = std::size_t {width} * height * 4;
        const int fd = memfd_create("presented-frame", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
          return false;
        }
        std::vector<std::uint8_t> pixels(size, static_cast<std::uint8_t>(seq));
        if (write(fd, pixels.data(), size) != static_cast<ssize_t>(size)) {
          return false;
        }
        put<std::uint32_t>(reply, 12, 1);
        put<std::uint32_t>(reply, 16, 1);
        put<std::uint32_t>(reply, 20, crtc);
        put<std::uint64_t>(reply, 24, seq);
        put<std::int64_t>(reply, 32, time_of(seq));
        put<std::uint32_t>(reply, 40, 1);
        put<std::uint32_t>(reply, 44, width);
        put<std::uint32_t>(reply, 48, height);
        put<std::uint32_t>(reply, 52, 0x34325258);  // XR24
        put<std::uint64_t>(reply, 56, 0);  // linear
        put<std::uint32_t>(reply, 64, 1);
        const std::int32_t indices[8] {0, -1, -1, -1, -1, -1, -1, -1};
        for (int i = 0; i < 4; ++i) {
          put<std::int32_t>(reply, 68 + 4 * i, indices[i]);
          put<std::int32_t>(reply, 116 + 4 * i, indices[4 + i]);
        }
        put<std::uint32_t>(reply, 84, width * 4);
        const bool sent = send_reply(reply, fd);
        close(fd);
        return sent;
      }
      put<std::uint32_t>(reply, 8, ENOSYS);
      return send_reply(reply, -1);
    }
  };

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() && argc == 1) {
    std::ifstream file {std::string {argv[0]} + ".args"};
    for (std::string line; std::getline(file, line);) {
      args.push_back(line);
    }
  }
  player_t player;
  const bool presenting = (args.size() == 5 && args[0] == "present") || ((args.size() == 2 || args.size() == 3) && args[0] == "present-card");
  if (presenting) {
    player.period_ns = std::atoll(args[1].c_str()) * 1000;
    player.card_mode = args[0] == "present-card";
    player.short_cursor = player.card_mode && args.size() == 3 && args[2] == "short-cursor";
  }
  if (presenting && !player.card_mode) {
    player.width = static_cast<std::uint32_t>(std::atoi(args[2].c_str()));
    player.height = static_cast<std::uint32_t>(std::atoi(args[3].c_str()));
    player.crtc = static_cast<std::uint32_t>(std::atoi(args[4].c_str()));
  }
  for (;;) {
    std::uint8_t request[56];
    const ssize_t n = recv(3, request, sizeof(request), 0);
    if (n <= 0) {
      return 0;
    }
    std::uint8_t reply[216] {};
    std::memcpy(reply, request, 8);
    if (presenting) {
      if (!player.answer(request, reply)) {
        return 1;
      }
      continue;
    }
    const std::uint16_t kind = static_cast<std::uint16_t>(request[6] | request[7] << 8);
    const std::uint32_t status = kind == 1 ? 0 : ENOSYS;
    std::memcpy(reply + 8, &status, 4);
    if (send(3, reply, sizeof(reply), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(reply))) {
      return 1;
    }
  }
}
