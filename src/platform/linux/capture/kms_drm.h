// DRM object access for KMS capture: card handles, connectors, planes and
// their properties, and reading another process's framebuffer (with
// CAP_SYS_ADMIN raised for the call, or through the private capture helper).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/capture/kms_capture_client.h"

struct _drmModePlane;
struct _drmModePlaneRes;
struct _drmModePropertyRes;
struct _drmModeFB;
struct _drmModeFB2;

namespace platf::kms {

  // An owned framebuffer record with GEM handles in the card's namespace.
  struct fb_t {
    fb_t() = default;
    fb_t(const fb_t &) = delete;
    fb_t &operator=(const fb_t &) = delete;
    ~fb_t();

    int fd = -1;  // not owned
    _drmModeFB *fb = nullptr;
    _drmModeFB2 *fb2 = nullptr;
    std::uint32_t fb_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixel_format = 0;
    std::uint64_t modifier = 0x00FFFFFFFFFFFFFFull;
    std::uint32_t handles[4] {};
    std::uint32_t pitches[4] {};
    std::uint32_t offsets[4] {};
  };

  // One opened DRM card.
  class card_t {
  public:
    card_t() = default;
    card_t(const card_t &) = delete;
    card_t &operator=(const card_t &) = delete;
    ~card_t();

    // Opens the card with CAP_SYS_ADMIN raised for the call (or, for the own
    // driver without it, through a new private capture helper); 0 or -1.
    int init(const char *path);

    int fd = -1;
    std::string path;
    std::string driver;
    _drmModePlaneRes *plane_res = nullptr;
    std::unique_ptr<kms_capture::client_t> helper;
  };

  // What `card_t::init` takes a card's driver to be, given its path and the
  // name the card reported; by default the reported name. Tests let a virtual
  // card play the own virtual driver through it.
  using driver_name_fn = std::function<std::string(const std::string &path, const std::string &reported)>;
  void set_driver_name_seam(driver_name_fn fn);

  // Under an X11 session a card without atomic mode-setting is not used for
  // capture unless KMS capture was configured explicitly.
  bool refuse_without_atomic();

  struct connector_t {
    std::uint32_t type = 0;
    std::uint32_t crtc_id = 0;
    std::uint32_t index = 0;
    std::string name;
    std::uint32_t connector_id = 0;
    bool connected = false;
  };

  std::vector<connector_t> get_connectors(int fd);

  // (property name, value) of an object, in the kernel's order.
  std::vector<std::pair<std::string, std::uint64_t>> get_properties(int fd, std::uint32_t id, std::uint32_t type);

  bool is_cursor_plane(int fd, std::uint32_t plane_id);

  bool driver_supports_cuda_import(std::string_view driver);

  std::unique_ptr<fb_t> read_framebuffer(const card_t &card, const _drmModePlane *plane);

  // A close-on-exec DMA-BUF descriptor for a GEM handle of the card, or -1.
  int prime_handle_to_fd(int card_fd, std::uint32_t handle);

  // The bytes of a property blob; empty when it cannot be read (errno set).
  std::optional<std::vector<std::uint8_t>> read_blob(int card_fd, std::uint64_t blob_id);

}  // namespace platf::kms
