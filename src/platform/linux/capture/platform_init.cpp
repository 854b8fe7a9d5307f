// Platform initialisation and the start-up choice of capture backends.
#include "platform/linux/capture/platform_init.h"

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "platform/linux/capture/gamescope.h"
#include "platform/linux/capture/gamescope_session.h"
#include "platform/linux/capture/kms.h"
#include "platform/linux/capture/kwin.h"
#include "platform/linux/capture/portal.h"
#include "platform/linux/capture/wayland.h"
#include "platform/linux/capture/x11.h"
#include "platform/linux/capture_backends.h"
#include "platform/linux/display/private_connectors.h"
#include "platform/linux/graphics/cuda_runtime.h"
#include "platform/linux/graphics/egl.h"
#include "platform/linux/graphics/gbm.h"
#include "platform/linux/graphics/nvfbc.h"
#include "platform/linux/services.h"

namespace platf {

  namespace detail {

    namespace {
      // The platform's lifetime with the portal's check: the check is
      // stopped and joined before the platform goes.
      class portal_check_deinit_t: public deinit_t {
      public:
        // `kwin`, when set, is asked when the portal offers nothing, as at
        // start-up KWin is where no other capture was found; `alone`: no
        // other capture was found at start-up.
        portal_check_deinit_t(std::function<bool(const std::stop_token &)> available, std::function<bool()> kwin, bool alone):
            check_ {[available = std::move(available), kwin = std::move(kwin), alone](std::stop_token stop) {
              if (available(stop)) {
                late_capture_backends.fetch_or(bit(capture_backend_e::portal));
                QM_LOG(info) << "The desktop portal answered: screen sharing through it is offered";
              } else if (!stop.stop_requested() && kwin && kwin()) {
                late_capture_backends.fetch_or(bit(capture_backend_e::kwin));
              } else if (!stop.stop_requested() && alone) {
                QM_LOG(error) << "Unable to initialize capture method: the desktop portal offers no screen cast and no other capture was found; pairing and the web console work as usual";
              }
              set_late_capture_backends_pending(false);
            }} {
        }

      private:
        std::jthread check_;
      };
    }  // namespace

    const capture_probes_t &default_capture_probes() {
      static const capture_probes_t probes {
        .gamescope_wayland_display = gamescope_session::wayland_display,
        .gamescope_connects =
          [](const std::string &name) {
            gamescope::compositor_connection_t connection {};
            const bool connected = connection.connect(name, false) == 0;
            connection.disconnect();
            return connected;
          },
        .nvfbc_displays = cuda::nvfbc::enumerate_displays,
        .wlr_displays = wl::enumerate_displays,
        .private_connectors = linux_private_display::list_private_connectors,
        .kwin_capture_available = platf::kwin_capture_available,
        .kms_displays = kms::enumerate_displays,
        .x11_displays = x11_enumerate_displays,
        .portal_displays = portal::enumerate_displays,
        .kwin_displays = kwin::enumerate_displays,
        .load_egl =
          [] {
            std::lock_guard lock {egl::display_mutex};
            return egl::load_entry_points();
          },
        .cuda_runtime = [] { return cuda::rt::runtime() != nullptr; },
        .portal_available =
          [](const std::stop_token &stop) {
            return portal::offers_screencast(stop, [] {
              set_late_capture_backends_pending(false);
            });
          },
        .portal_bus = portal::session_bus_present,
      };
      return probes;
    }

    void set_process_environment(const capture_probes_t &probes) {
      std::string capture;
      {
        std::shared_lock lock {config::config_lock};
        capture = config::video.capture;
      }
      auto *environment = services::process_environment();
      environment->set("AMD_DEBUG", "lowlatencyenc");
      environment->set("RADV_PERFTEST", "video_encode");
      if (!capture.empty() && capture != "gamescope") {
        return;
      }
      // The compositor's own X display replaces ours when the session file
      // describes the compositor in use.
      const auto socket = probes.gamescope_wayland_display();
      if (!socket || !probes.gamescope_connects(*socket)) {
        return;
      }
      const auto runtime_dir = environment->get("XDG_RUNTIME_DIR");
      if (auto text = gamescope_session::read_environment_file(runtime_dir ? runtime_dir->c_str() : nullptr)) {
        auto session = gamescope_session::parse_environment(*text);
        if (session && session->gamescope_wayland_display && session->display && session->gamescope_wayland_display == socket) {
          environment->set("DISPLAY", *session->display);
        }
      }
    }

    std::unique_ptr<deinit_t> init(const capture_probes_t &probes) {
      std::uint64_t &found = capture_backends;
      found = 0;
      late_capture_backends = 0;
      set_late_capture_backends_pending(false);
      // Asked on a thread of its own once the rest is known.
      bool ask_portal = false;

      std::string capture;
      bool private_displays_enabled;
      {
        std::shared_lock lock {config::config_lock};
        capture = config::video.capture;
        private_displays_enabled = config::video.virtual_display_mode != 0;
      }
      const bool automatic = capture.empty();

      // Only read here: threads run by now (set_process_environment set it).
      auto *environment = services::process_environment();

      // GBM failures are logged by the loader and do not stop start-up.
      gbm::init();

      desktop_protocol = desktop_protocol_e::none;
      if (environment->get("WAYLAND_DISPLAY")) {
        desktop_protocol = desktop_protocol_e::wayland;
      } else if (environment->get("DISPLAY")) {
        desktop_protocol = desktop_protocol_e::x11;
      }
      const bool wayland = desktop_protocol == desktop_protocol_e::wayland;

      if (automatic || capture == "gamescope") {
        if (auto socket = probes.gamescope_wayland_display(); socket && probes.gamescope_connects(*socket)) {
          found |= bit(capture_backend_e::gamescope);
          QM_LOG(info) << "Using Gamescope compositor capture for the current session.";
        }
      }
      const bool gamescope_found = (found & bit(capture_backend_e::gamescope)) != 0;

      // NvFBC frames and the CUDA memory devices both convert with the
      // kernel; without it a session on them could not start.
      const bool cuda_runtime = probes.cuda_runtime();
      if (!cuda_runtime) {
        QM_LOG(info) << "This host is built without the CUDA RGBA_to_NV12 kernel: NvFBC capture and CUDA memory frames are not offered.";
      }
      if (cuda_runtime && (capture == "nvfbc" || (automatic && found == 0))) {
        if (!probes.nvfbc_displays().empty()) {
          found |= bit(capture_backend_e::nvfbc);
        }
      }

      if (wayland && (capture == "wlr" || (automatic && found == 0))) {
        if (!probes.wlr_displays().empty()) {
          found |= bit(capture_backend_e::wlr);
        }
      }

      if (automatic && private_displays_enabled) {
        if (!probes.private_connectors().empty() && found == 0 && probes.kwin_capture_available()) {
          QM_LOG(info) << "Preferring KWin ScreenCast for the managed Linux private display pool.";
          found |= bit(capture_backend_e::kwin);
        }
      }

      if (capture == "kms" || (automatic && found == 0)) {
        const auto displays = probes.kms_displays(mem_type_e::unknown);
        if (capture == "kms" || !displays.empty()) {
          found |= bit(capture_backend_e::kms);
          if (displays.empty()) {
            QM_LOG(warning) << "KMS has no active capture output yet; retaining the requested backend for recovery.";
          }
        }
      }

      if (desktop_protocol == desktop_protocol_e::x11 && ((automatic && !gamescope_found) || capture == "x11")) {
        if (!probes.x11_displays().empty()) {
          found |= bit(capture_backend_e::x11);
        }
      }

      if ((automatic && !gamescope_found) || capture == "portal") {
        // Not a portal session: on a first run its Share dialog waits for a
        // user, and start-up waits for nobody. Nor for the portal itself:
        // one the bus starts may never answer, so it is asked beside the
        // servers and offered once it answers; only where it can be: on a
        // session bus, with a desktop or the portal asked for by name.
        if (probes.portal_available) {
          ask_portal = (desktop_protocol != desktop_protocol_e::none || capture == "portal") && (!probes.portal_bus || probes.portal_bus());
        } else if (!probes.portal_displays().empty()) {
          found |= bit(capture_backend_e::portal);
        }
      }

      // While the portal is asked, KWin waits for its answer.
      const bool kwin_after_portal = automatic && found == 0 && ask_portal && capture != "kwin";
      if (capture == "kwin" || (automatic && found == 0 && !kwin_after_portal)) {
        if (probes.kwin_capture_available()) {
          found |= bit(capture_backend_e::kwin);
        }
      }

      if (found == 0 && ask_portal) {
        QM_LOG(info) << "No capture found yet; the desktop portal is asked in the background";
      } else if (found == 0) {
        QM_LOG(error) << "Unable to initialize capture method";
        // Said plainly: a host without a desktop still pairs and serves its
        // console, and the log must tell why streams do not start.
        std::string why;
        if (desktop_protocol == desktop_protocol_e::none) {
          why = "neither WAYLAND_DISPLAY nor DISPLAY is set";
        } else if (desktop_protocol == desktop_protocol_e::x11) {
          why = "the X server at DISPLAY=" + environment->get("DISPLAY").value_or("") + " cannot be reached";
        } else {
          why = "the Wayland compositor at WAYLAND_DISPLAY=" + environment->get("WAYLAND_DISPLAY").value_or("") + " offers no capture";
        }
        QM_LOG(error) << "No desktop to capture (" << why << "): streams cannot start until the host is started in a desktop session; pairing and the web console work as usual";
        return nullptr;
      }

      if (!probes.load_egl()) {
        return nullptr;
      }
      if (ask_portal) {
        set_late_capture_backends_pending(true);
        return std::make_unique<portal_check_deinit_t>(probes.portal_available, kwin_after_portal ? probes.kwin_capture_available : std::function<bool()> {}, found == 0);
      }
      return std::make_unique<deinit_t>();
    }

    std::vector<std::string> display_names(mem_type_e mem_type, const capture_probes_t &probes) {
      if (has_capture_backend(capture_backend_e::gamescope)) {
        return {"gamescope"};
      }
      if (has_capture_backend(capture_backend_e::nvfbc) && mem_type == mem_type_e::cuda) {
        return probes.nvfbc_displays();
      }
      if (has_capture_backend(capture_backend_e::wlr)) {
        return probes.wlr_displays();
      }
      if (has_capture_backend(capture_backend_e::kms)) {
        return probes.kms_displays(mem_type);
      }
      if (has_capture_backend(capture_backend_e::x11)) {
        return probes.x11_displays();
      }
      // The portal answers before KWin although KWin has the lower bit.
      if (has_capture_backend(capture_backend_e::portal)) {
        return probes.portal_displays();
      }
      if (has_capture_backend(capture_backend_e::kwin)) {
        return probes.kwin_displays();
      }
      return {};
    }

  }  // namespace detail

  void set_process_environment() {
    detail::set_process_environment(detail::default_capture_probes());
  }

  std::unique_ptr<deinit_t> init() {
    return detail::init(detail::default_capture_probes());
  }

  std::vector<std::string> display_names(mem_type_e mem_type) {
    return detail::display_names(mem_type, detail::default_capture_probes());
  }

  bool kwin_capture_available() {
    if (desktop_protocol != desktop_protocol_e::wayland) {
      return false;
    }
    kwin::wayland_connection_t connection;
    if (connection.connect(false) != 0 || !connection.output_order_bound()) {
      connection.disconnect();
      return false;
    }
    connection.disconnect();
    return !kwin::enumerate_displays().empty();
  }

}  // namespace platf
