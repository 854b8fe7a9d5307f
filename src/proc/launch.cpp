// Starting an application of the list for a client: the effective
// resolution, the launch environment (client and application, HDR and
// controller switches, Smooth Motion, the frame limiter, Lossless Scaling)
// and how a Steam game is started, then the command runner.
#include "proc/proc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <shared_mutex>
#include <thread>

#include "audio/audio.h"
#include "config/records/config.h"
#include "config/runtime_overrides.h"
#include "foundation/logging.h"
#include "platform/linux/capture_backends.h"
#include "platform/linux/catalog/steam_commands.h"
#include "platform/linux/catalog/steam_library.h"
#include "proc/detail/lifecycle.h"
#include "proc/detail/programs.h"
#include "proc/limiter.h"
#include "session/launch_session.h"

namespace proc {

  namespace detail {

    bool nvidia_present_layer_installed() {
      static constexpr const char *folders[] {
        "/etc/vulkan/implicit_layer.d",
        "/usr/local/share/vulkan/implicit_layer.d",
        "/usr/share/vulkan/implicit_layer.d",
      };
      for (const char *folder : folders) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it {folder, ec}, end; !ec && it != end; it.increment(ec)) {
          std::error_code type_error;
          if (it->path().extension() != ".json" || !it->is_regular_file(type_error)) {
            continue;
          }
          std::ifstream in {it->path(), std::ios::binary};
          const std::string text {std::istreambuf_iterator<char> {in}, {}};
          if (text.find("VK_LAYER_NV_present") != std::string::npos && text.find("libnvidia-present") != std::string::npos) {
            return true;
          }
        }
      }
      return false;
    }

    std::string marrowby_fps_text(std::int32_t fps, bool compatibility) {
      char buffer[32];
      if (compatibility) {
        std::snprintf(buffer, sizeof buffer, "%.6f", std::round(static_cast<double>(fps) / 1000.0));
        return buffer;
      }
      char text[8];
      std::snprintf(text, sizeof text, "%.3f", static_cast<double>(static_cast<float>(fps) / 1000.0f));
      return text;
    }

    launch_resolution_t effective_resolution(const rtsp_stream::launch_session_t &session, std::int32_t app_scale) {
      launch_resolution_t result;
      if (session.resolution_override) {
        result.width = session.resolution_override->width;
        result.height = session.resolution_override->height;
      } else {
        result.width = session.width == 0 ? 1920u : static_cast<std::uint32_t>(session.width);
        result.height = session.height == 0 ? 1080u : static_cast<std::uint32_t>(session.height);
      }
      std::int64_t factor = app_scale == 100 ? static_cast<std::int64_t>(session.scale_factor) : app_scale;
      if (factor < 1) {
        factor = 100;
      }
      if (!session.resolution_override && factor != 100) {
        const float scale = static_cast<float>(factor) / 100.0f;
        result.width = static_cast<std::uint32_t>(static_cast<float>(result.width) * scale) & ~1u;
        result.height = static_cast<std::uint32_t>(static_cast<float>(result.height) * scale) & ~1u;
      }
      result.scale_factor = factor;
      return result;
    }

  }  // namespace detail

  namespace {

    bool nvidia_present_layer_once() {
      static std::once_flag once;
      static bool installed = false;
      std::call_once(once, [] {
        installed = detail::nvidia_present_layer_installed();
      });
      return installed;
    }

    bool is_preset(const std::string &preset) {
      return preset == "1" || preset == "2" || preset == "3" || preset == "4";
    }

    bool iequals(std::string_view a, std::string_view b) {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
             });
    }

    const char *word(bool on) {
      return on ? "true" : "false";
    }

  }  // namespace

  // The options the launch environment reads, copied before the launch: its
  // commands run with config_lock free, so a save meanwhile is not held up
  // and nothing the launch reads changes under it.
  struct launch_settings_t {
    bool envvar_compatibility_mode = false;
    bool wayland_hdr_compatibility = false;
    bool proton_dualsense_compatibility = false;
    std::string capture;
    bool rtx_hdr = false;
    std::string lossless_scaling_path;
    config::frame_limiter_t frame_limiter;
  };

  std::int32_t proc_t::launch_app(const ctx_t &app, std::shared_ptr<rtsp_stream::launch_session_t> session, std::string *failure) {
    launch_settings_t copied;
    {
      std::shared_lock lock {config::config_lock};
      copied.envvar_compatibility_mode = config::marrowby.envvar_compatibility_mode;
      copied.wayland_hdr_compatibility = config::video.dd.wayland_hdr_compatibility;
      copied.proton_dualsense_compatibility = config::input.proton_dualsense_compatibility;
      copied.capture = config::video.capture;
      copied.rtx_hdr = config::video.rtx_hdr;
      copied.lossless_scaling_path = config::lossless_scaling.lossless_scaling_path;
      copied.frame_limiter = config::frame_limiter;
    }
    {
      std::lock_guard run {launch_run_mutex_};
      if (launch_thread_) {
        // Callers keep launches one at a time; one that slipped past them
        // is not queued behind the other's commands.
        if (failure) {
          *failure = another_launch_text;
        }
        return -1;
      }
      // Nothing of the last application's end may act after this launch's
      // prepare commands began: one that comes meanwhile is told at once.
      if (closing_locked()) {
        QM_LOG(info) << "Refusing the launch of [" << app.name << "]: the previous application is still closing";
        if (failure) {
          *failure = app_closing_text;
        }
        return -1;
      }
      launch_thread_ = std::this_thread::get_id();
      launch_client_ = session ? session->unique_id : std::string {};
      launch_ended_ = false;
      launch_group_ = -1;
    }
    // An end from another thread from here on marks this launch instead of
    // waiting for the control mutex.
    struct run_record_t {
      proc_t &manager;
      ~run_record_t() {
        std::lock_guard run {manager.launch_run_mutex_};
        manager.launch_thread_.reset();
        manager.launch_client_.clear();
        manager.launch_ended_ = false;
        manager.launch_group_ = -1;
      }
    } record {*this};
    std::lock_guard control {control_mutex_};
    {
      // An end that began before this launch and still waits for the
      // control mutex ends this launch, not what it would start.
      std::lock_guard run {launch_run_mutex_};
      if (enders_waiting_ > 0) {
        launch_ended_ = true;
      }
    }
    auto result = launch_locked(app, std::move(session), copied);
    if (result == 0 && launch_was_ended()) {
      // Ended just as its main command started: it goes again at once.
      QM_LOG(warning) << "The launch of [" << app.name << "] was ended on the host";
      launch_failure_ = launch_ended_text;
      terminate(false, true, false, true);
      result = -1;
    }
    {
      // Under the control mutex still: an end that finds no launch from
      // here on waits for it and then ends what started.
      std::lock_guard run {launch_run_mutex_};
      launch_thread_.reset();
      launch_client_.clear();
    }
    if (failure) {
      *failure = launch_failure_;
    }
    return result;
  }

  std::int32_t proc_t::launch_locked(const ctx_t &app, std::shared_ptr<rtsp_stream::launch_session_t> session, const launch_settings_t &copied) {
    if (!session) {
      // Every caller builds a record; one that did not gets a plain one.
      session = std::make_shared<rtsp_stream::launch_session_t>();
    }
    auto &launch = *session;

    // 1. What runs ends first.
    if (input_only_app_id > 0 && running_app_id.load() == input_only_app_id.load()) {
      terminate(false, false, false, true);
      std::this_thread::sleep_for(std::chrono::seconds {1});
    } else {
      terminate(false, false, launch.keep_display, true);
    }
    {
      // The end just run may have left an undo command past its limit.
      std::lock_guard run {launch_run_mutex_};
      if (undo_lingers_locked()) {
        QM_LOG(info) << "Not starting [" << app.name << "]: the undo command " << lingering_undo_.front().program
                     << " of the previous application still runs";
        launch_failure_ = app_closing_text;
        return -1;
      }
    }

    std::unique_lock lock {proc_mutex};
    // 2. What the last launch filled in only because it was empty.
    for (const auto &name : launch_env_keys) {
      app_env_entry(name).value.clear();
    }
    launch_env_keys.clear();

    // 3. The new running application, with its display claim in the same
    // step: a snapshot never shows the new id with the claim of none.
    running_app = app;
    running_app_id.exchange(detail::id_number_unchecked(app.id));
    display_client_id = launch.unique_id;
    display_generation = launch.desired_generation;
    lock.unlock();

    // 4. The retained audio learns of the launch.
    wait_for_audio_restore();
    audio::note_app_launch();

    lock.lock();
    // 5. The launch's own fields and the record's frame-generation choice.
    running_app_name = app.name;
    launch_session = session;
    running_allow_client_commands = app.allow_client_commands;
    launch.frame_generation_flags[0] = app.frame_gen_capture_fix;
    launch.frame_generation_flags[1] = false;
    launch.frame_generation_flags[2] = app.frame_generation;
    launch.frame_generation_flags[3] = app.lossless_scaling_framegen;
    launch.frame_generation_limit = app.lossless_scaling_rtss_limit;
    launch.frame_generation_target = app.lossless_scaling_target_fps;
    launch.frame_generation_provider = app.frame_generation_provider;

    // 6. Display choices of the record the launch record does not make.
    if (app.display_output) {
      launch.output_name_override = *app.display_output;
    }
    if (!launch.virtual_display_mode && app.virtual_display_mode) {
      launch.virtual_display_mode = static_cast<std::int32_t>(*app.virtual_display_mode);
    }
    if (!launch.display_configuration_option && app.dd_configuration_option) {
      launch.display_configuration_option = static_cast<std::int32_t>(*app.dd_configuration_option);
    }

    // A rate of 1 to 999 is whole frames per second; the rest of the launch
    // reads thousandths.
    const std::int32_t fps = launch.refresh_mhz >= 1 && launch.refresh_mhz <= 999 ? launch.refresh_mhz * 1000 : launch.refresh_mhz;

    // 7. Lossless Scaling target and RTSS limit.
    auto target = launch.frame_generation_target;
    if ((!target || *target <= 0) && fps > 0) {
      target = fps / 1000.0;
    }
    const bool target_given = target.has_value();
    auto rtss = launch.frame_generation_limit;
    if (!(rtss && *rtss > 0) && target && *target > 0) {
      const auto half = static_cast<std::int32_t>(std::round(*target * 0.5));
      rtss = half >= 1 ? std::optional<std::int32_t> {half} : std::nullopt;
    }
    launch.frame_generation_target = target;
    launch.frame_generation_limit = rtss;

    // 8. No prepare command has run yet.
    prep_position = 0;

    // 9. Effective resolution.
    const auto resolution = detail::effective_resolution(launch, app.scale_factor);
    launch.width = static_cast<std::int32_t>(resolution.width);
    launch.height = static_cast<std::int32_t>(resolution.height);

    // 10. Capture output and the record's controller choice.
    {
      // The input worker reads these while other sessions type and play.
      std::unique_lock fields {config::session_fields_mutex};
      launch_output_name = config::video.output_name;
      if (!app.gamepad.empty()) {
        saved_input = std::make_shared<saved_input_t>(saved_input_t {config::input.controller, config::input.gamepad});
        if (app.gamepad == "disabled") {
          config::input.controller = false;
        } else {
          config::input.controller = true;
          config::input.gamepad = app.gamepad;
        }
      }
    }

    // 11. Frame-rate texts.
    const auto set = [](const std::string &name, const std::string &value) {
      app_env_entry(name).value = value;
    };
    const auto marrowby_fps = detail::marrowby_fps_text(fps, copied.envvar_compatibility_mode);
    const auto veltra_fps = std::to_string(fps);
    const auto width = std::to_string(resolution.width);
    const auto height = std::to_string(resolution.height);

    // 12.
    set("MARROWBY_APP_ID", app.id);
    set("MARROWBY_APP_NAME", app.name);
    set("MARROWBY_CLIENT_WIDTH", width);
    set("MARROWBY_CLIENT_HEIGHT", height);
    set("MARROWBY_CLIENT_FPS", marrowby_fps);

    // 13. HDR.
    const bool hdr = launch.hdr_requested && !launch.prefer_10bit_sdr && !launch.hdr_forced_off;
    set("MARROWBY_CLIENT_HDR", word(hdr));

    // 14. Wayland HDR compatibility.
    const char *session_type = std::getenv("QUILLMERE_SESSION_TYPE");
    const bool wayland = platf::desktop_protocol == platf::desktop_protocol_e::wayland ||
                         (session_type && std::string_view {session_type} == "wayland");
    const bool compatibility = copied.wayland_hdr_compatibility;
    const bool wayland_hdr = wayland && compatibility && hdr;
    if (copied.proton_dualsense_compatibility) {
      set_env_default("PROTON_KEEP_SONY_AUDIO_ENDPOINT_VISIBLE", "1");
      set_env_default("PROTON_SONY_WINDOWS_DEVICE_NAMES", "1");
    }
    if (wayland_hdr) {
      set_env_default("ENABLE_HDR_WSI", "1");
      QM_LOG(info) << "Wayland HDR compatibility enabled for application launch.";
      QM_LOG(debug) << "Wayland HDR compatibility applied ENABLE_HDR_WSI to the launch environment.";
    } else if (compatibility) {
      if (launch.prefer_10bit_sdr) {
        QM_LOG(debug) << "Wayland HDR compatibility skipped: 10-bit SDR preferred.";
      } else if (launch.hdr_forced_off) {
        QM_LOG(debug) << "Wayland HDR compatibility skipped: HDR disabled by the final session/display policy.";
      } else if (!wayland) {
        QM_LOG(debug) << "Wayland HDR compatibility skipped: the active session is not Wayland.";
      } else {
        QM_LOG(debug) << "Wayland HDR compatibility skipped: session resolved to SDR.";
      }
    }

    // 15. The rest of the client and application description.
    set("MARROWBY_CLIENT_GCMAP", std::to_string(launch.gcmap));
    set("MARROWBY_CLIENT_HOST_AUDIO", word(launch.host_audio));
    set("MARROWBY_CLIENT_ENABLE_SOPS", word(launch.sops));
    set("VELTRA_APP_ID", app.id);
    set("VELTRA_APP_NAME", app.name);
    set("VELTRA_APP_UUID", app.uuid);
    set("VELTRA_APP_STATUS", "STARTING");
    set("VELTRA_CLIENT_UUID", !launch.unique_id.empty() ? launch.unique_id : launch.claimed_uniqueid);
    set("VELTRA_CLIENT_NAME", !launch.paired_client_name.empty() ? launch.paired_client_name : launch.client_name);
    set("VELTRA_CLIENT_WIDTH", width);
    set("VELTRA_CLIENT_HEIGHT", height);
    set("VELTRA_CLIENT_RENDER_WIDTH", std::to_string(launch.width));
    set("VELTRA_CLIENT_RENDER_HEIGHT", std::to_string(launch.height));
    set("VELTRA_CLIENT_SCALE_FACTOR", std::to_string(resolution.scale_factor));
    set("VELTRA_CLIENT_FPS", veltra_fps);
    set("VELTRA_CLIENT_HDR", word(hdr));
    set("VELTRA_CLIENT_GCMAP", std::to_string(launch.gcmap));
    set("VELTRA_CLIENT_HOST_AUDIO", word(launch.host_audio));
    set("VELTRA_CLIENT_ENABLE_SOPS", word(launch.sops));

    // 16. Frame-generation policy.
    const auto &limiter = copied.frame_limiter;
    const int mode = limiter.frame_limiter_auto_virtual_framegen;
    frame_generation_inputs_t inputs;
    inputs.frame_rate = fps;
    inputs.fallback_rate_millihz = fps;
    inputs.rate_millihz = launch.mode_overridden ? static_cast<std::int32_t>(launch.override_refresh_mhz) : 0;
    inputs.forced_switch = launch.frame_generation_flags[2];
    inputs.lossless_switch = launch.frame_generation_flags[3];
    if (app.lossless_scaling_framegen && iequals(app.frame_generation_provider, "lossless-scaling")) {
      inputs.limit_override = rtss;
    }
    inputs.provider = launch.frame_generation_provider;
    inputs.frame_generation_requested = launch.private_display_requested;
    inputs.capture_method = copied.capture;
    inputs.capture_default_switch = false;
    switch (mode) {
      case 3:
        inputs.auto_switch = true;
        inputs.multiplier = 1;
        inputs.fixed_target_millihz = 1000000;
        break;
      case 0:
        inputs.auto_switch = true;
        inputs.multiplier = 4;
        inputs.fixed_target_millihz = launch.vrr_requested ? 1000000 : 0;
        break;
      case 2:
        inputs.auto_switch = true;
        inputs.multiplier = 2;
        break;
      case 1:
        inputs.auto_switch = false;
        inputs.multiplier = 1;
        break;
      default:
        inputs.auto_switch = true;
        inputs.multiplier = 1;
        break;
    }
    const auto policy = resolve_frame_generation_policy(inputs);

    // 17. Frame limiter.
    const auto limit = compute_mangohud_limit(limiter.frame_limiter_provider, limiter.frame_limiter_enable, mode != 1, policy,
                                              limiter.frame_limiter_fps_limit);
    const bool uses_proton = limiter_provider_uses_proton(limiter.frame_limiter_provider);
    const bool mangohud_with_proton = limiter_method_uses_mangohud(limiter.frame_limiter_provider);
    const bool mangohud_found = detail::find_in_path("mangohud").has_value();
    const bool limiter_active = limit.active;
    const bool deliverable = limiter_active && (uses_proton || mangohud_found);

    // 18. Smooth Motion.
    bool smooth_requested = false;
    bool queue_family = false;
    if (app.frame_generation && canonical_frame_generation_provider(app.frame_generation_provider) == "nvidia-smooth-motion") {
      smooth_requested = true;
      queue_family = limiter_active && !uses_proton;
    }

    // 19.-27. How a Steam game is started.
    bool smooth = false;
    bool limiter_this_launch = limiter_active;
    bool delegated = false;
    const char *machine_host = std::getenv("QUILLMERE_MACHINE_HOST");
    if (app.steam_id.empty()) {
      smooth = smooth_requested;
    } else if (platf::has_capture_backend(platf::capture_backend_e::gamescope)) {
      std::uint32_t number = 0;
      const bool usable = platf::steam::parse_u32(app.steam_id, number) && number != 0;
      running_app.cmd = usable ? platf::steam::applaunch_command(number) : std::string {};
      if (running_app.cmd.empty()) {
        QM_LOG(error) << "Invalid Steam app ID for Gaming Mode launch: [" << app.steam_id << "].";
        // Nothing of the half-started launch stays behind the refusal.
        lock.unlock();
        terminate(false, false, false, true);
        launch_failure_ = "The Steam app id '" + app.steam_id + "' cannot be handed to Steam's Gaming Mode";
        return 400;
      }
      QM_LOG(info) << "Gaming Mode: handing Steam app " << app.steam_id << " to the running Steam client.";
      if (smooth_requested) {
        QM_LOG(warning) << "Smooth Motion cannot be injected through the running Gaming Mode Steam client.";
      }
      limiter_this_launch = false;
    } else if (copied.proton_dualsense_compatibility || deliverable || smooth_requested || hdr) {
      std::uint32_t number = 0;
      bool resolved = false;
      limiter_this_launch = false;
      if (!platf::steam::parse_u32(app.steam_id, number) || number == 0) {
        QM_LOG(error) << "Stream-owned launch features cannot activate because the managed Steam app ID is invalid: [" << app.steam_id << "].";
      } else {
        const auto games = platf::steam::scan_installed_games();
        const platf::steam::game_t *game = nullptr;
        bool present = false;
        for (const auto &entry : games) {
          present = present || entry.app_id == number;
          if (!game && entry.app_id == number && entry.installed) {
            game = &entry;
          }
        }
        if (!game) {
          std::string reason = games.empty() ? "the Steam catalog scan returned no games" :
                               present       ? "the app is present but not marked installed" :
                                               "the app is absent from the " + std::to_string(games.size()) + " scanned games";
          QM_LOG(error) << "Stream-owned launch features cannot activate for Steam app " << number
                        << " because the installed game could not be resolved from Steam metadata: " << reason << ".";
          if (machine_host && *machine_host) {
            running_app.cmd = platf::steam::applaunch_command(number);
            QM_LOG(warning) << "Falling back to a Steam client launch in the desktop session for app " << number << ".";
          }
        } else {
          const bool windows = game->launch_oslist == "windows";
          const auto not_constructible = [&] {
            QM_LOG(error) << "Stream-owned launch features cannot activate for Steam app " << number
                          << " because a safe direct-launch request could not be constructed; the already-running Steam broker cannot "
                             "inherit their environment.";
          };
          if (machine_host) {
            platf::steam::direct_launch_options_t options;
            if (uses_proton && deliverable) {
              options.provider = mangohud_with_proton && mangohud_found ? "mangohud-proton" : "proton";
              options.limit_millihz = limit.limit_millihz;
            } else if (!uses_proton && deliverable) {
              options.provider = "mangohud";
              options.limit_millihz = limit.limit_millihz;
            } else {
              options.provider = "disabled";
              options.limit_millihz = deliverable ? limit.limit_millihz : 0;
            }
            options.preset = "custom";
            options.method = "late";
            if (options.provider == "mangohud" && limiter.mangohud_limiter_method == "early") {
              options.method = "early";
            }
            if (options.provider == "mangohud" || options.provider == "mangohud-proton") {
              if (is_preset(limiter.mangohud_preset)) {
                options.preset = limiter.mangohud_preset;
              }
              options.graph = limiter.mangohud_always_show_graph;
            }
            options.smooth = smooth_requested;
            options.queue = queue_family;
            options.hdr = hdr;
            options.wayland_hdr_compatibility = wayland_hdr;
            options.dualsense_compatibility = copied.proton_dualsense_compatibility;
            options.dualsense_wait = launch.psmap != 0;
            const auto command = platf::steam::direct_launch_command(number, options);
            if (command.empty()) {
              not_constructible();
            } else {
              running_app.cmd = command;
              QM_LOG(info) << "Delegated direct Steam launch for app " << number
                           << " to the selected desktop session; no user path or launch option entered the machine host.";
              resolved = true;
              delegated = true;
            }
          } else {
            const auto direct = platf::steam::launch_command(*game);
            if (!direct.empty() && direct != platf::steam::applaunch_command(number)) {
              running_app.cmd = direct;
              if (!game->install_dir.empty()) {
                running_app.working_dir = game->install_dir.string();
              }
              QM_LOG(info) << "Resolved direct Steam launch for app " << number
                           << "; stream-owned environment and inherited Steam Launch Options will be applied to the game process.";
              resolved = true;
            } else {
              not_constructible();
            }
          }
          // 26. Proton flags of a Windows game.
          if (windows) {
            set_env_default("PROTON_ENABLE_HDR", hdr ? "1" : "0");
            set_env_default("DXVK_HDR", hdr ? "1" : "0");
            if (wayland_hdr) {
              set_env_default("PROTON_ENABLE_WAYLAND", "1");
              QM_LOG(debug) << "Wayland HDR compatibility applied Proton/DXVK launch flags.";
            }
          }
        }
      }
      // 27.
      limiter_this_launch = resolved && limiter_active;
      smooth = smooth_requested && resolved;
    }

    // 28. Smooth Motion environment.
    if (!smooth) {
      set("NVPRESENT_ENABLE_SMOOTH_MOTION", "");
      set("NVPRESENT_QUEUE_FAMILY", "");
    } else {
      set("NVPRESENT_ENABLE_SMOOTH_MOTION", "1");
      set("NVPRESENT_QUEUE_FAMILY", queue_family ? "1" : "");
      QM_LOG(info) << "NVIDIA Smooth Motion enabled for the application launch.";
      if (!nvidia_present_layer_once()) {
        QM_LOG(error) << "NVIDIA Smooth Motion was selected, but the VK_LAYER_NV_present implicit Vulkan layer was not found. Install a "
                         "current NVIDIA Linux driver before launching this app.";
      }
    }

    // 29. Frame limiter environment.
    const auto preload = app_env_entry("LD_PRELOAD").value;
    const auto limiter_off = [&] {
      set("MANGOHUD", "");
      set("MANGOHUD_CONFIG", "");
      set("MANGOHUD_FPS_LIMIT", "");
      set("LD_PRELOAD", ld_preload_without_shim(preload));
    };
    if (!limiter_active) {
      limiter_off();
    } else if (!limiter_this_launch) {
      limiter_off();
      QM_LOG(error) << "Linux frame limiter disabled for this launch because the game process cannot inherit its environment.";
    } else if (uses_proton) {
      const bool overlay = mangohud_with_proton && mangohud_found;
      if (overlay) {
        std::string config_text = "read_cfg";
        if (is_preset(limiter.mangohud_preset)) {
          config_text += ",preset=" + limiter.mangohud_preset;
        }
        config_text += ",no_display=0";
        if (limiter.mangohud_always_show_graph) {
          config_text += ",frame_timing=1";
        }
        config_text += ",fps_limit=0";
        set("MANGOHUD", "1");
        set("MANGOHUD_CONFIG", config_text);
        set("MANGOHUD_FPS_LIMIT", "");
        set("LD_PRELOAD", ld_preload_with_shim(preload));
      } else {
        limiter_off();
        if (mangohud_with_proton) {
          QM_LOG(warning) << "MangoHUD + Proton was requested, but mangohud was not found in PATH; continuing with the Proton renderer limiter only.";
        }
      }
      const char *ending = overlay ? " with the MangoHUD overlay." : ".";
      if (app.steam_id.empty()) {
        QM_LOG(warning) << "The Proton DXVK/VKD3D frame limiter requires a managed Steam Proton application.";
      } else if (delegated) {
        QM_LOG(info) << "Proton DXVK/VKD3D frame limiter delegated at " << limit.limit_text << " FPS for Steam app " << app.steam_id << ending;
      } else if (!write_limiter_state_file(app.steam_id, overlay ? "mangohud-proton" : "proton", overlay && limiter.mangohud_always_show_graph,
                                           limit.limit_text, limiter.mangohud_preset, limiter.mangohud_limiter_method)
                    .empty()) {
        QM_LOG(info) << "Proton DXVK/VKD3D frame limiter ready at " << limit.limit_text << " FPS for Steam app " << app.steam_id << ending;
      } else {
        QM_LOG(warning) << "Could not write the Steam Proton limiter handoff state for app " << app.steam_id << ".";
      }
    } else if (mangohud_found) {
      std::string config_text = "read_cfg";
      if (is_preset(limiter.mangohud_preset)) {
        config_text += ",preset=" + limiter.mangohud_preset + ",no_display=0";
        if (limiter.mangohud_always_show_graph) {
          config_text += ",frame_timing=1";
        }
      } else if (limiter.mangohud_always_show_graph) {
        config_text += ",no_display=0,frame_timing=1";
      }
      config_text += std::string {",fps_limit_method="} + (limiter.mangohud_limiter_method == "early" ? "early" : "late");
      config_text += ",fps_limit=" + limit.limit_text;
      set("MANGOHUD", "1");
      set("MANGOHUD_CONFIG", config_text);
      set("MANGOHUD_FPS_LIMIT", limit.limit_millihz % 1000 == 0 ? limit.limit_text : std::string {});
      set("LD_PRELOAD", ld_preload_with_shim(preload));
      QM_LOG(info) << "MangoHUD frame limiter enabled at " << limit.limit_text << " FPS.";
      if (!app.steam_id.empty()) {
        if (delegated) {
          QM_LOG(info) << "Steam MangoHUD handoff delegated for app " << app.steam_id << ".";
        } else if (!write_limiter_state_file(app.steam_id, "mangohud", limiter.mangohud_always_show_graph, limit.limit_text,
                                             limiter.mangohud_preset, limiter.mangohud_limiter_method)
                      .empty()) {
          QM_LOG(info) << "Steam MangoHUD handoff ready for app " << app.steam_id
                       << "; the direct game command will apply the stream limit after inherited Steam Launch Options.";
        } else {
          QM_LOG(warning) << "Could not write the Steam MangoHUD handoff state for app " << app.steam_id << ".";
        }
      }
    } else {
      limiter_off();
      QM_LOG(warning) << "MangoHUD frame limiting requested, but mangohud was not found in PATH.";
    }

    // 30. Audio configuration.
    const auto channels = static_cast<std::uint16_t>(launch.surround_info & 0xFFFF);
    const char *audio_configuration = channels == 6 ? "5.1" : channels == 8 ? "7.1" : channels == 2 ? "2.0" : nullptr;
    if (audio_configuration) {
      set("MARROWBY_CLIENT_AUDIO_CONFIGURATION", audio_configuration);
      set("VELTRA_CLIENT_AUDIO_CONFIGURATION", audio_configuration);
    }
    set("MARROWBY_CLIENT_AUDIO_SURROUND_PARAMS", launch.surround_params);
    set("VELTRA_CLIENT_AUDIO_SURROUND_PARAMS", launch.surround_params);

    // 31.
    set("MARROWBY_LOSSLESS_SCALING_EXE", copied.lossless_scaling_path);
    set("MARROWBY_FRAME_GENERATION_PROVIDER", app.frame_generation ? app.frame_generation_provider : std::string {});

    // 32. Lossless Scaling.
    static constexpr const char *lossless_names[] {
      "MARROWBY_LOSSLESS_SCALING_ENABLED", "MARROWBY_LOSSLESS_SCALING_FRAMEGEN", "MARROWBY_LOSSLESS_SCALING_TARGET_FPS",
      "MARROWBY_LOSSLESS_SCALING_RTSS_LIMIT", "MARROWBY_LOSSLESS_SCALING_ACTIVE_PROFILE", "MARROWBY_LOSSLESS_SCALING_CAPTURE_API",
      "MARROWBY_LOSSLESS_SCALING_QUEUE_TARGET", "MARROWBY_LOSSLESS_SCALING_HDR", "MARROWBY_LOSSLESS_SCALING_FLOW_SCALE",
      "MARROWBY_LOSSLESS_SCALING_PERFORMANCE_MODE", "MARROWBY_LOSSLESS_SCALING_RESOLUTION_SCALE", "MARROWBY_LOSSLESS_SCALING_FRAMEGEN_MODE",
      "MARROWBY_LOSSLESS_SCALING_LSFG3_MODE", "MARROWBY_LOSSLESS_SCALING_SCALING_TYPE", "MARROWBY_LOSSLESS_SCALING_SHARPNESS",
      "MARROWBY_LOSSLESS_SCALING_LS1_SHARPNESS", "MARROWBY_LOSSLESS_SCALING_ANIME4K_TYPE", "MARROWBY_LOSSLESS_SCALING_ANIME4K_VRS",
      "MARROWBY_LOSSLESS_SCALING_LAUNCH_DELAY", "MARROWBY_LOSSLESS_SCALING_LEGACY_AUTO_DETECT",
    };
    const bool ls_framegen = app.lossless_scaling_framegen && iequals(app.frame_generation_provider, "lossless-scaling");
    if (app.lossless_scaling_enabled || app.lossless_scaling_framegen) {
      const auto optional_int = [&](const char *name, const std::optional<std::int64_t> &value) {
        set(name, value ? std::to_string(*value) : std::string {});
      };
      const auto optional_bool = [&](const char *name, const std::optional<bool> &value) {
        set(name, value ? (*value ? "1" : "0") : "");
      };
      set("MARROWBY_LOSSLESS_SCALING_ENABLED", "1");
      set("MARROWBY_LOSSLESS_SCALING_FRAMEGEN", app.lossless_scaling_framegen ? "1" : "");
      if (ls_framegen) {
        char text[64] = "";
        if (target_given && target) {
          std::snprintf(text, sizeof text, "%.6f", *target);
        }
        set("MARROWBY_LOSSLESS_SCALING_TARGET_FPS", text);
        set("MARROWBY_LOSSLESS_SCALING_RTSS_LIMIT", rtss ? std::to_string(*rtss) : std::string {});
      } else {
        set("MARROWBY_LOSSLESS_SCALING_TARGET_FPS", "");
        set("MARROWBY_LOSSLESS_SCALING_RTSS_LIMIT", "");
      }
      auto settings = make_lossless_scaling_settings(app, ls_framegen);
      if (hdr && config::runtime_override_enabled("rtx_hdr") && copied.rtx_hdr) {
        settings.hdr = false;
        QM_LOG(info) << "Lossless Scaling: disabling HDR support because RTX HDR conversion is active.";
      }
      set("MARROWBY_LOSSLESS_SCALING_ACTIVE_PROFILE", settings.profile);
      set_env_optional_string("MARROWBY_LOSSLESS_SCALING_CAPTURE_API", settings.capture_api);
      optional_int("MARROWBY_LOSSLESS_SCALING_QUEUE_TARGET", settings.queue_target);
      optional_bool("MARROWBY_LOSSLESS_SCALING_HDR", settings.hdr);
      optional_int("MARROWBY_LOSSLESS_SCALING_FLOW_SCALE", settings.flow_scale);
      optional_bool("MARROWBY_LOSSLESS_SCALING_PERFORMANCE_MODE", settings.performance_mode);
      char scale_text[64] = "";
      if (settings.resolution_factor) {
        std::snprintf(scale_text, sizeof scale_text, "%.2f", *settings.resolution_factor);
      }
      set("MARROWBY_LOSSLESS_SCALING_RESOLUTION_SCALE", scale_text);
      set_env_optional_string("MARROWBY_LOSSLESS_SCALING_FRAMEGEN_MODE", settings.framegen_mode);
      set_env_optional_string("MARROWBY_LOSSLESS_SCALING_LSFG3_MODE", settings.lsfg3_mode);
      set_env_optional_string("MARROWBY_LOSSLESS_SCALING_SCALING_TYPE", settings.scaling_type);
      optional_int("MARROWBY_LOSSLESS_SCALING_SHARPNESS", settings.sharpness);
      optional_int("MARROWBY_LOSSLESS_SCALING_LS1_SHARPNESS", settings.ls1_sharpness);
      set_env_optional_string("MARROWBY_LOSSLESS_SCALING_ANIME4K_TYPE", settings.anime4k_type);
      optional_bool("MARROWBY_LOSSLESS_SCALING_ANIME4K_VRS", settings.anime4k_vrs);
      set("MARROWBY_LOSSLESS_SCALING_LAUNCH_DELAY", std::to_string(app.lossless_scaling_launch_delay));
      set("MARROWBY_LOSSLESS_SCALING_LEGACY_AUTO_DETECT", app.lossless_scaling_legacy_auto_detect ? "1" : "0");
    } else {
      for (const char *name : lossless_names) {
        set(name, "");
      }
    }

    // 33. Output file.
    if (!app.output.empty() && app.output != "null") {
      set_output_file(std::fopen(app.output.c_str(), "a"));
    }
    lock.unlock();

    // 34. Global Proton hook of a Steam hand-off.
    if (!app.steam_id.empty() && !delegated && (wayland_hdr || copied.proton_dualsense_compatibility)) {
      const std::int32_t color_mode = hdr ? 2 : launch.prefer_10bit_sdr ? 1 : 0;
      proton_stream_policy::set_session(2, policy, color_mode, wayland_hdr);
      QM_LOG(debug) << "Global Proton compatibility hook prepared before the running Steam handoff.";
    }

    // 35.
    return execute_locked();
  }

}  // namespace proc
