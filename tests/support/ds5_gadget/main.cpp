// A character device standing in for the DualSense USB-gadget driver at
// /dev/kestrabel-ds5 (the real one needs a USB device controller), served
// over CUSE. It takes CREATE and DESTROY, records what the host writes and
// hands the host the 520-byte records a test puts into a FIFO.
//   quillmere_test_ds5_gadget LOG FIFO
// LOG gets one line per event: "READY", "OPEN", "CREATE slot=N mac=M",
// "REPORT size=S id=I", "DESTROY", "RELEASE".
#define FUSE_USE_VERSION 31

#include <fuse3/cuse_lowlevel.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

  constexpr unsigned create_cmd = 0x400CB501;  // _IOW(0xB5, 1, 12 bytes)
  constexpr unsigned destroy_cmd = 0xB502;  // _IO(0xB5, 2)
  constexpr std::size_t record_size = 520;

  struct stand_in_t {
    std::mutex lock;
    std::ofstream log;
    std::deque<std::vector<char>> records;
    fuse_pollhandle *waiting = nullptr;

    void note(const std::string &line) {
      std::lock_guard lg {lock};
      log << line << std::endl;
    }
  } state;

  void on_init_done(void *) {
    state.note("READY");
  }

  void on_open(fuse_req_t req, fuse_file_info *fi) {
    fi->direct_io = 1;
    fi->nonseekable = 1;
    state.note("OPEN");
    fuse_reply_open(req, fi);
  }

  void on_read(fuse_req_t req, size_t size, off_t, fuse_file_info *) {
    std::vector<char> record;
    {
      std::lock_guard lg {state.lock};
      if (!state.records.empty()) {
        record = std::move(state.records.front());
        state.records.pop_front();
      }
    }
    if (record.empty()) {
      fuse_reply_err(req, EAGAIN);
      return;
    }
    fuse_reply_buf(req, record.data(), std::min(size, record.size()));
  }

  void on_write(fuse_req_t req, const char *buf, size_t size, off_t, fuse_file_info *) {
    state.note("REPORT size=" + std::to_string(size) + " id=" + std::to_string(size ? static_cast<unsigned char>(buf[0]) : -1));
    fuse_reply_write(req, size);
  }

  void on_ioctl(fuse_req_t req, int cmd, void *, fuse_file_info *, unsigned flags, const void *in_buf, size_t in_bufsz, size_t) {
    if (flags & FUSE_IOCTL_COMPAT) {
      fuse_reply_err(req, ENOSYS);
      return;
    }
    const auto command = static_cast<unsigned>(cmd);
    if (command == create_cmd && in_bufsz == 12) {
      std::uint32_t slot;
      std::array<unsigned char, 6> mac;
      std::memcpy(&slot, in_buf, 4);
      std::memcpy(mac.data(), static_cast<const char *>(in_buf) + 4, 6);
      char text[18];
      std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
      state.note("CREATE slot=" + std::to_string(slot) + " mac=" + text);
      fuse_reply_ioctl(req, 0, nullptr, 0);
      return;
    }
    if (command == destroy_cmd) {
      state.note("DESTROY");
      fuse_reply_ioctl(req, 0, nullptr, 0);
      return;
    }
    fuse_reply_err(req, ENOTTY);
  }

  void on_poll(fuse_req_t req, fuse_file_info *, fuse_pollhandle *ph) {
    unsigned revents = POLLOUT;
    {
      std::lock_guard lg {state.lock};
      if (ph) {
        if (state.waiting) {
          fuse_pollhandle_destroy(state.waiting);
        }
        state.waiting = ph;
      }
      if (!state.records.empty()) {
        revents |= POLLIN;
      }
    }
    fuse_reply_poll(req, revents);
  }

  void on_release(fuse_req_t req, fuse_file_info *) {
    state.note("RELEASE");
    fuse_reply_err(req, 0);
  }

  // Whole records from the FIFO; a reader that holds the FIFO open for
  // writing too never sees its end.
  void feed(const char *fifo) {
    const int fd = ::open(fifo, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      state.note(std::string {"FIFO "} + std::strerror(errno));
      return;
    }
    std::vector<char> record(record_size);
    std::size_t have = 0;
    while (true) {
      const auto n = ::read(fd, record.data() + have, record.size() - have);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) {
          continue;
        }
        return;
      }
      have += static_cast<std::size_t>(n);
      if (have < record_size) {
        continue;
      }
      have = 0;
      std::lock_guard lg {state.lock};
      state.records.push_back(record);
      if (state.waiting) {
        fuse_lowlevel_notify_poll(state.waiting);
        fuse_pollhandle_destroy(state.waiting);
        state.waiting = nullptr;
      }
    }
  }

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LOG FIFO\n", argv[0]);
    return 2;
  }
  state.log.open(argv[1], std::ios::app);
  if (!state.log) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::thread {feed, argv[2]}.detach();  // ends with the process

  const char *dev_info[] {"DEVNAME=kestrabel-ds5"};
  cuse_info info {};
  info.dev_info_argc = 1;
  info.dev_info_argv = dev_info;
  cuse_lowlevel_ops ops {};
  ops.init_done = on_init_done;
  ops.open = on_open;
  ops.read = on_read;
  ops.write = on_write;
  ops.ioctl = on_ioctl;
  ops.poll = on_poll;
  ops.release = on_release;
  // Foreground and single-threaded: the host never blocks in a read.
  char foreground[] = "-f", single[] = "-s";
  char *args[] {argv[0], foreground, single, nullptr};
  return cuse_lowlevel_main(3, args, &info, &ops, nullptr);
}
