// The Debian package as a user installs it: its files and modes, its control
// data, the service unit, and the host started from the unpacked package the
// way the service starts it (its own account, its two file capabilities, the
// packaged data folder) — all inside a private mount namespace, so nothing is
// installed on this machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/host_child.h"
#include "support/gamestream_client.h"
#include "support/host_config.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/skip.h"

namespace {

  namespace fs = std::filesystem;
  using namespace std::chrono_literals;

  constexpr const char *data_dir = "/usr/share/quillmere";
  // The web console's pages, as the package holds them.
  constexpr std::string_view web_dir = "usr/share/quillmere/web/";
  constexpr uid_t service_uid = 65534;  // nobody: an account with no rights of its own

  std::string slurp(const fs::path &path) {
    std::ifstream in {path, std::ios::binary};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test_support::process_result_t run(const std::vector<std::string> &argv, const std::string &cwd = {}) {
    test_support::process_options_t options;
    options.timeout = 120s;
    if (!cwd.empty()) {
      options.cwd = cwd;
    }
    return test_support::run_process(argv, options);
  }

  // The package is made from the build tree and unpacked, as `make package`
  // and `dpkg-deb -x` would. Under CTest it is made once before all the
  // cases (the test packaging_test.package names its folder); a run by hand
  // makes its own.
  class package_test: public testing::Test {
  protected:
    static void SetUpTestSuite() {
      work_ = test_support::make_temp_dir("package");
      fs::permissions(work_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
      std::string out = work_ + "/out";
      std::string log;
      if (const char *made_dir = std::getenv("QUILLMERE_TEST_PACKAGE_DIR"); made_dir && *made_dir) {
        out = made_dir;
        log = "no package in " + out;
      } else {
        auto made = run({"cpack", "-G", "DEB", "--config", std::string {QUILLMERE_BUILD_DIR} + "/CPackConfig.cmake", "-B", out});
        ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
        log = made.out;
      }
      std::error_code ec;
      for (auto &entry : fs::directory_iterator {out, ec}) {
        if (entry.path().extension() == ".deb") {
          deb_ = entry.path().string();
        }
      }
      ASSERT_FALSE(deb_.empty()) << log;
      root_ = work_ + "/root";
      auto unpacked = run({"dpkg-deb", "-x", deb_, root_});
      ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    }

    static void TearDownTestSuite() {
      std::error_code ec;
      fs::remove_all(work_, ec);
    }

    void SetUp() override {
      // A failed suite set-up already failed the test with cpack's log.
      ASSERT_FALSE(deb_.empty()) << "the package could not be made";
    }

    // The starts below run inside a private mount namespace: without one
    // they end at once, told here instead of waiting for the host.
    static std::string no_namespace() { return test_support::no_private_mount_namespace(); }

    // A configuration folder for one start, owned by `uid`.
    static std::string config_base(const std::string &tag, uid_t uid) {
      auto base = work_ + "/" + tag;
      fs::create_directories(base);
      if (::chown(base.c_str(), uid, uid) != 0) {
        ADD_FAILURE() << "chown " << base;
      }
      return base;
    }

    // argv that runs `program args` in a private mount namespace after `mount`
    // (a shell command) has arranged the data folder.
    static std::vector<std::string> in_namespace(const std::string &mount, std::vector<std::string> program) {
      std::vector<std::string> argv {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c", "set -e; " + mount + "; exec \"$@\"", "sh"};
      argv.insert(argv.end(), program.begin(), program.end());
      return argv;
    }

    static std::vector<std::string> host_args(std::uint16_t port) {
      return {"port=" + std::to_string(port), "bind_address=127.0.0.1", "system_tray=false"};
    }

    static bool wait_serving(test_host::child_t &host, std::uint16_t port) {
      auto deadline = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < deadline) {
        if (test_support::tcp_port_listening(port) && test_support::tcp_port_listening(static_cast<std::uint16_t>(port - 5))) {
          return true;
        }
        if (!host.running()) {
          return false;
        }
        std::this_thread::sleep_for(50ms);
      }
      return false;
    }

    // Adds a client with every permission to the pairing state file that a
    // first start wrote.
    static void pair_by_hand(const std::string &config_dir, const test_support::tls_identity_t &client) {
      const auto path = config_dir + "/marrowby_state.json";
      auto state = nlohmann::json::parse(slurp(path));
      state["root"]["named_devices"] = nlohmann::json::array(
        {{{"name", "tester"}, {"uuid", "0F2E4D6C-8B1A-4C3E-9D5F-7A6B8C9D0E1F"}, {"cert", client.cert_pem()}, {"perm", 0x071F1F00}}});
      std::ofstream {path, std::ios::trunc} << state.dump(4);
      fs::remove(path + ".bak");
    }

    static inline std::string work_;
    static inline std::string deb_;
    static inline std::string root_;
  };

  TEST_F(package_test, holds_the_program_its_data_and_the_service) {
    const std::map<std::string, fs::perms> expected {
      {"usr/bin/quillmere", fs::perms {0755}},
      {"usr/lib/systemd/system/quillmere.service", fs::perms {0644}},
      {"usr/lib/systemd/system/quillmere-session-exec.socket", fs::perms {0644}},
      {"usr/lib/systemd/system/quillmere-session-exec@.service", fs::perms {0644}},
      {"usr/libexec/kestrabel/quillmere-session-exec", fs::perms {0755}},
      {"usr/libexec/kestrabel/quillmere-session-broker", fs::perms {0755}},
      {"usr/libexec/kestrabel/quillmere-app-supervisor", fs::perms {0755}},
      {"usr/libexec/kestrabel/kestrabel-vkms-peercred", fs::perms {0755}},
      {"usr/libexec/kestrabel/quillmere-profile-import", fs::perms {0755}},
      {"usr/libexec/kestrabel/quillmere-kwin-session-environment", fs::perms {0755}},
      {"usr/libexec/kestrabel/quillmere-display-power", fs::perms {0755}},
      {"usr/libexec/kestrabel/quillmere-provider-scan", fs::perms {0755}},
      {"usr/libexec/kestrabel/quillmere-steam-launch", fs::perms {0755}},
      {"usr/lib/sysusers.d/quillmere.conf", fs::perms {0644}},
      {"usr/lib/x86_64-linux-gnu/libkestrabel-kwin-gpu.so", fs::perms {04644}},
      {"usr/lib/systemd/user/plasma-kwin_wayland.service.d/kestrabel-kwin-gpu.conf", fs::perms {0644}},
      {"usr/lib/systemd/user/plasma-login-kwin_wayland.service.d/kestrabel-kwin-gpu.conf", fs::perms {0644}},
      {"usr/lib/systemd/user/plasma-kwin_wayland.service.d/quillmere-kwin-session-environment.conf", fs::perms {0644}},
      {"usr/lib/systemd/user/plasma-login-kwin_wayland.service.d/quillmere-kwin-session-environment.conf", fs::perms {0644}},
      {"usr/share/quillmere/apps.json", fs::perms {0644}},
      {"usr/share/quillmere/box.png", fs::perms {0644}},
      {"usr/share/quillmere/desktop.png", fs::perms {0644}},
      {"usr/share/quillmere/steam.png", fs::perms {0644}},
      {"usr/share/quillmere/input_only.png", fs::perms {0644}},
      {"usr/share/quillmere/terminate.png", fs::perms {0644}},
      {"usr/share/quillmere/remote-session/resume.png", fs::perms {0644}},
      {"usr/share/quillmere/remote-session/disconnect-remote-monitor.png", fs::perms {0644}},
      {"usr/share/quillmere/remote-session/disconnect-remote-input.png", fs::perms {0644}},
      {"usr/share/quillmere/remote-session/terminate.png", fs::perms {0644}},
      {"usr/share/quillmere/remote-session/remote-monitor.png", fs::perms {0644}},
      {"usr/share/quillmere/remote-session/remote-input.png", fs::perms {0644}},
      {"usr/share/quillmere/shaders/opengl/ConvertUV.frag", fs::perms {0644}},
      {"usr/share/quillmere/shaders/opengl/ConvertUV.vert", fs::perms {0644}},
      {"usr/share/quillmere/shaders/opengl/ConvertY.frag", fs::perms {0644}},
      {"usr/share/quillmere/shaders/opengl/Scene.vert", fs::perms {0644}},
      {"usr/share/quillmere/shaders/opengl/Scene.frag", fs::perms {0644}},
    };
    std::set<std::string> found;
    for (auto &entry : fs::recursive_directory_iterator {root_}) {
      auto rel = fs::relative(entry.path(), root_).string();
      auto perms = entry.status().permissions() & fs::perms::mask;
      if (entry.is_directory()) {
        EXPECT_EQ(perms, fs::perms {0755}) << rel;
        continue;
      }
      found.insert(rel);
      // The console's pages: hashed asset names, so checked by folder.
      if (rel.starts_with(web_dir)) {
        EXPECT_EQ(perms, fs::perms {0644}) << rel;
        EXPECT_GT(entry.file_size(), 0u) << rel;
        continue;
      }
      auto it = expected.find(rel);
      if (it == expected.end()) {
        ADD_FAILURE() << "unexpected file in the package: " << rel;
        continue;
      }
      EXPECT_EQ(perms, it->second) << rel;
      EXPECT_GT(entry.file_size(), 0u) << rel;
    }
    for (auto &[path, mode] : expected) {
      EXPECT_TRUE(found.contains(path)) << "missing from the package: " << path;
    }
    for (const char *page : {"index.html", "api-tokens.html", "v2/index.html", "v2/manifest.webmanifest"}) {
      EXPECT_TRUE(found.contains(std::string {web_dir} + page)) << "missing from the package: " << web_dir << page;
    }
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const std::string &f) {
      return f.starts_with(std::string {web_dir} + "v2/assets/") && f.ends_with(".js");
    })) << "the pages' scripts are missing from the package";

    // The art is real PNG, the packaged list a version 2 list.
    for (auto name : {"box.png", "remote-session/terminate.png"}) {
      EXPECT_EQ(slurp(root_ + "/usr/share/quillmere/" + name).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
    }
    auto apps = nlohmann::json::parse(slurp(root_ + "/usr/share/quillmere/apps.json"));
    EXPECT_EQ(apps["version"], 2);
  }

  TEST_F(package_test, control_data_names_dependencies_and_scripts) {
    auto depends = run({"dpkg-deb", "-f", deb_, "Depends"});
    ASSERT_EQ(depends.exit_code, 0) << depends.err;
    for (auto needed : {"libc6", "libssl3", "systemd", "libcap2-bin"}) {
      EXPECT_NE(depends.out.find(needed), std::string::npos) << depends.out;
    }
    auto control = work_ + "/control";
    auto extracted = run({"dpkg-deb", "-e", deb_, control});
    ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
    for (auto script : {"postinst", "prerm", "postrm"}) {
      auto path = control + "/" + script;
      ASSERT_TRUE(fs::exists(path)) << script;
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms {0755}) << script;
      auto syntax = run({"sh", "-n", path});
      EXPECT_EQ(syntax.exit_code, 0) << script << ": " << syntax.err;
    }
    // The installation gives the program exactly the two capabilities the
    // host accepts, permitted only.
    EXPECT_NE(slurp(control + "/postinst").find("setcap cap_sys_admin,cap_sys_nice+p /usr/bin/quillmere"), std::string::npos);
    // The session broker: its three, permitted only.
    EXPECT_NE(slurp(control + "/postinst").find("setcap cap_kill,cap_setgid,cap_setuid+p /usr/libexec/kestrabel/quillmere-session-broker"),
              std::string::npos);
  }

  TEST_F(package_test, session_broker_units_verify) {
    const auto socket = slurp(root_ + "/usr/lib/systemd/system/quillmere-session-exec.socket");
    for (auto line : {"ListenSequentialPacket=/run/quillmere/session-broker.sock", "Accept=yes", "SocketGroup=quillmere",
                      "SocketMode=0660", "MaxConnections=32", "TriggerLimitIntervalSec=0"}) {
      EXPECT_NE(socket.find(std::string {"\n"} + line + "\n"), std::string::npos) << line;
    }
    auto service = slurp(root_ + "/usr/lib/systemd/system/quillmere-session-exec@.service");
    for (auto line : {"StandardInput=socket", "StandardOutput=journal", "SecureBits=noroot noroot-locked",
                      "CapabilityBoundingSet=CAP_KILL CAP_SETGID CAP_SETUID"}) {
      EXPECT_NE(service.find(std::string {"\n"} + line + "\n"), std::string::npos) << line;
    }
    // The kernel would not grant the file capabilities under no_new_privs.
    EXPECT_EQ(service.find("\nNoNewPrivileges="), std::string::npos);
    const std::string exec = "ExecStart=/usr/libexec/kestrabel/quillmere-session-broker";
    auto at = service.find(exec);
    ASSERT_NE(at, std::string::npos) << service;
    service.replace(at, exec.size(), "ExecStart=" + root_ + "/usr/libexec/kestrabel/quillmere-session-broker");
    fs::create_directories(work_ + "/broker-units");
    std::ofstream {work_ + "/broker-units/quillmere-session-exec.socket"} << socket;
    std::ofstream {work_ + "/broker-units/quillmere-session-exec@.service"} << service;
    auto verified = run({"systemd-analyze", "verify", "--man=no", work_ + "/broker-units/quillmere-session-exec.socket",
                         work_ + "/broker-units/quillmere-session-exec@.service"});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.err, "");
  }

  // Both KWin units preload the packaged library, armed, in the one form
  // the loader honours for a KWin in secure-execution mode: a bare name
  // (no slash) of a file in a standard library folder that has the
  // set-user-ID bit and no execute bit. The library is the shared object
  // KWin's loader expects (its name, the four symbols and nothing else,
  // its libraries found).
  TEST_F(package_test, kwin_units_preload_the_packaged_gpu_library) {
    std::set<std::string> preloaded;
    for (auto unit : {"plasma-kwin_wayland.service", "plasma-login-kwin_wayland.service"}) {
      const auto dropin = slurp(root_ + "/usr/lib/systemd/user/" + unit + ".d/kestrabel-kwin-gpu.conf");
      EXPECT_NE(dropin.find("\n[Service]\n"), std::string::npos) << unit << ":\n" << dropin;
      EXPECT_NE(dropin.find("\nEnvironment=KESTRABEL_KWIN_GPU_PRELOAD_ACTIVE=1\n"), std::string::npos) << unit << ":\n" << dropin;
      const std::string key = "\nEnvironment=LD_PRELOAD=";
      const auto at = dropin.find(key);
      ASSERT_NE(at, std::string::npos) << unit << ":\n" << dropin;
      preloaded.insert(dropin.substr(at + key.size(), dropin.find('\n', at + 1) - at - key.size()));
    }
    ASSERT_EQ(preloaded.size(), 1u);
    const std::string name = *preloaded.begin();
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    const std::string library = "/usr/lib/x86_64-linux-gnu/" + name;
    ASSERT_TRUE(fs::is_regular_file(root_ + library)) << library << " is not in the package";
    EXPECT_EQ(fs::status(root_ + library).permissions() & fs::perms::mask, fs::perms::set_uid | fs::perms {0644});

    const auto dynamic = run({"readelf", "--dynamic", "--wide", root_ + library});
    ASSERT_EQ(dynamic.exit_code, 0) << dynamic.err;
    EXPECT_NE(dynamic.out.find("Library soname: [libkestrabel-kwin-gpu.so]"), std::string::npos) << dynamic.out;
    const auto symbols = run({"nm", "--dynamic", "--defined-only", "--format=just-symbols", root_ + library});
    ASSERT_EQ(symbols.exit_code, 0) << symbols.err;
    std::set<std::string> exported;
    std::istringstream lines {symbols.out};
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.rfind("_init", 0) != 0 && line.rfind("_fini", 0) != 0) {
        exported.insert(line);
      }
    }
    EXPECT_EQ(exported, (std::set<std::string> {"drmGetDevice2", "drmGetDeviceFromDevId", "drmGetDevices2",
                                                 "kestrabel_kwin_gpu_interposer_abi"}));
    // Preloaded into another program it loads with what it links and stays
    // silent and unarmed.
    const auto preloaded_run = run({"env", "LD_PRELOAD=" + root_ + library, "KESTRABEL_KWIN_GPU_PRELOAD_ACTIVE=1", "/bin/sh", "-c",
                                    "printf '%s' \"$LD_PRELOAD\""});
    EXPECT_EQ(preloaded_run.exit_code, 0) << preloaded_run.err;
    EXPECT_EQ(preloaded_run.err, "");
    EXPECT_EQ(preloaded_run.out, root_ + library);
  }

  // Both KWin units start the packaged session-environment publisher once
  // KWin is up, without failing KWin when it cannot publish; with a unit of
  // that name the drop-ins verify.
  TEST_F(package_test, kwin_units_start_the_session_environment_publisher) {
    const std::string publisher = "/usr/libexec/kestrabel/quillmere-kwin-session-environment";
    ASSERT_TRUE(fs::is_regular_file(root_ + publisher));
    for (auto unit : {"plasma-kwin_wayland.service", "plasma-login-kwin_wayland.service"}) {
      auto dropin = slurp(root_ + "/usr/lib/systemd/user/" + unit + ".d/quillmere-kwin-session-environment.conf");
      const std::string line = "\nExecStartPost=-" + publisher + "\n";
      const auto at = dropin.find(line);
      ASSERT_NE(at, std::string::npos) << unit << ":\n" << dropin;
      EXPECT_NE(dropin.find("\n[Service]\n"), std::string::npos) << unit;
      // Without the "-" systemd checks the program it names: the drop-in is
      // read and names the packaged publisher.
      dropin.replace(at, line.size(), "\nExecStartPost=" + root_ + publisher + "\n");
      const auto dir = work_ + "/kwin-units";
      fs::create_directories(dir + "/" + unit + ".d");
      std::ofstream {dir + "/" + unit} << "[Service]\nExecStart=/bin/true\n";
      std::ofstream {dir + "/" + unit + ".d/quillmere-kwin-session-environment.conf"} << dropin;
      auto verified = run({"systemd-analyze", "verify", "--man=no", dir + "/" + unit});
      EXPECT_EQ(verified.exit_code, 0) << unit << ": " << verified.out << verified.err;
      EXPECT_EQ(verified.err, "") << unit;
    }
  }

  TEST_F(package_test, service_unit_verifies) {
    // systemd checks that the program exists: point the unit at the unpacked
    // one, everything else as packaged.
    auto unit = slurp(root_ + "/usr/lib/systemd/system/quillmere.service");
    const std::string exec = "ExecStart=/usr/bin/quillmere";
    auto at = unit.find(exec);
    ASSERT_NE(at, std::string::npos) << unit;
    for (auto line : {"User=quillmere", "StateDirectory=quillmere", "Environment=CONFIGURATION_DIRECTORY=/var/lib",
                      "EnvironmentFile=-/run/quillmere/host.env",
                      "CapabilityBoundingSet=CAP_SYS_ADMIN CAP_SYS_NICE", "ProtectSystem=strict", "ProtectHome=yes"}) {
      EXPECT_NE(unit.find(std::string {"\n"} + line + "\n"), std::string::npos) << line;
    }
    unit.replace(at, exec.size(), "ExecStart=" + root_ + "/usr/bin/quillmere");
    fs::create_directories(work_ + "/unit");
    const auto path = work_ + "/unit/quillmere.service";
    std::ofstream {path} << unit;
    auto verified = run({"systemd-analyze", "verify", "--man=no", path});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.err, "");
  }

  TEST_F(package_test, fresh_start_without_data_folder_uses_the_built_in_applications) {
    if (const auto why = no_namespace(); !why.empty()) {
      QM_SKIP_MACHINE() << why;
    }
    // Whatever this machine has installed, the host sees an empty data folder.
    const auto empty = work_ + "/empty-data";
    fs::create_directories(empty);
    const std::string mount = "if [ -d " + std::string {data_dir} + " ]; then mount --bind " + empty + " " + data_dir + "; fi";
    const auto base = config_base("fresh", 0);
    const auto port = test_support::free_base_port();
    const std::map<std::string, std::string> env {{"CONFIGURATION_DIRECTORY", base}};

    {
      test_host::child_t host {in_namespace(mount, test_support::quillmere_argv(host_args(port))), base, env};
      ASSERT_TRUE(wait_serving(host, port)) << host.out() << host.err();
      host.signal(SIGTERM);
      auto end = host.wait();
      EXPECT_EQ(end.code, 0) << host.out();
      // One warning names the packaged list (written before the log starts,
      // so on standard error); nothing else is said of it.
      const auto out = host.out() + host.err();
      const std::string packaged = "/usr/share/quillmere/apps.json";
      ASSERT_EQ(test_host::count(out, packaged), 1) << out;
      const auto at = out.find(packaged);
      const auto line = out.substr(out.rfind('\n', at) + 1, out.find('\n', at) - out.rfind('\n', at) - 1);
      EXPECT_NE(line.find("Warning: "), std::string::npos) << line;
      EXPECT_EQ(out.find("Failed to apply config"), std::string::npos) << out;
      EXPECT_FALSE(fs::exists(base + "/quillmere/apps.json"));
    }

    // A paired client is shown the host's own applications.
    static const auto client = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    pair_by_hand(base + "/quillmere", client);
    test_host::child_t host {in_namespace(mount, test_support::quillmere_argv(host_args(port))), base, env};
    ASSERT_TRUE(wait_serving(host, port)) << host.out() << host.err();
    auto list = test_support::gamestream_get(static_cast<std::uint16_t>(port - 5), true, &client, "/applist");
    EXPECT_EQ(list.status, 200) << list.raw;
    EXPECT_NE(list.body.find("<AppTitle>Remote Input</AppTitle>"), std::string::npos) << list.body;
  }

  TEST_F(package_test, unpacked_program_runs_as_the_service_does_and_serves_the_packaged_art) {
    if (const auto why = no_namespace(); !why.empty()) {
      QM_SKIP_MACHINE() << why;
    }
    // The program as the package installs it: its file capabilities, an
    // unprivileged account, the unit's bounding set, and the packaged data
    // folder in place of the system's /usr/share.
    const auto program = root_ + "/usr/bin/quillmere";
    auto caps = run({"setcap", "cap_sys_admin,cap_sys_nice+p", program});
    ASSERT_EQ(caps.exit_code, 0) << caps.err;
    const std::string mount = "mount -t overlay overlay -o lowerdir=" + root_ + "/usr/share:/usr/share /usr/share";
    const auto base = config_base("service", service_uid);
    const auto port = test_support::free_base_port();
    const std::vector<std::string> as_service {"setpriv", "--reuid=" + std::to_string(service_uid),
                                               "--regid=" + std::to_string(service_uid), "--clear-groups", "--inh-caps=-all",
                                               "--ambient-caps=-all", "--bounding-set=-all,+sys_admin,+sys_nice", "--", program};
    auto argv = as_service;
    for (auto &a : test_support::loopback_only_options()) {
      argv.push_back(a);
    }
    for (auto &a : host_args(port)) {
      argv.push_back(a);
    }
    const std::map<std::string, std::string> env {{"CONFIGURATION_DIRECTORY", base}};

    {
      test_host::child_t host {in_namespace(mount, argv), base, env};
      ASSERT_TRUE(wait_serving(host, port)) << host.out() << host.err();
      // Permitted only, nothing effective, nothing ambient, no new privileges.
      EXPECT_EQ(host.status_field("Uid").value_or("").substr(0, 5), "65534");
      // CAP_SYS_ADMIN stays permitted only until the start-up's encoder probe
      // settles on compositor capture, which gives it up for good.
      const auto permitted = host.status_field("CapPrm").value_or("");
      EXPECT_TRUE(permitted == "0000000000a00000" || permitted == "0000000000800000") << permitted;
      EXPECT_EQ(host.status_field("CapEff"), "0000000000000000");
      EXPECT_EQ(host.status_field("CapAmb"), "0000000000000000");
      EXPECT_EQ(host.status_field("NoNewPrivs"), "1");
      host.signal(SIGTERM);
      EXPECT_EQ(host.wait().code, 0) << host.out();
      // The packaged list was copied on the first start.
      EXPECT_EQ(slurp(base + "/quillmere/apps.json"), slurp(root_ + "/usr/share/quillmere/apps.json"));
    }

    static const auto client = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    pair_by_hand(base + "/quillmere", client);
    test_host::child_t host {in_namespace(mount, argv), base, env};
    ASSERT_TRUE(wait_serving(host, port)) << host.out() << host.err();
    const auto https = static_cast<std::uint16_t>(port - 5);

    struct art_case_t {
      std::string appid;
      std::string file;
    };
    const std::vector<art_case_t> cases {
      {"2147483504", "remote-session/terminate.png"},  // a remote-session action
      {"2147483501", "remote-session/resume.png"},
      {"12345", "box.png"},  // no such application: the default art
    };
    for (auto &c : cases) {
      auto art = test_support::gamestream_get(https, true, &client, "/appasset", {{"appid", c.appid}});
      EXPECT_EQ(art.status, 200) << c.appid << art.raw.substr(0, 200);
      EXPECT_EQ(art.body, slurp(root_ + "/usr/share/quillmere/" + c.file)) << c.appid;
    }
    // The web console answers with the pages the package installed.
    const auto console_port = static_cast<std::uint16_t>(port + 1);
    for (const char *path : {"/", "/v2/"}) {
      auto page = test_support::gamestream_get(console_port, true, nullptr, path, {});
      EXPECT_EQ(page.status, 200) << path << page.raw.substr(0, 200);
      EXPECT_EQ(page.body, slurp(root_ + "/usr/share/quillmere/web/" + (std::string_view {path} == "/" ? "index.html" : "v2/index.html")))
        << path;
    }
  }

}  // namespace
