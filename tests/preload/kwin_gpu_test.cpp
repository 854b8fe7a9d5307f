// The KWin GPU preload library loaded into a probe that runs as
// /usr/bin/kwin_wayland (a tmpfs over /usr/bin in a private mount namespace)
// against the stand-in libdrm's scripted device lists, and in its installed
// form into a copy that carries a file capability.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <grp.h>
#include <sys/capability.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/skip.h"

namespace {

  struct probe_result_t {
    int status = -1;
    std::string out;
    std::string err;
  };

  constexpr char attached[] = "[kestrabel-kwin-gpu] attached virtual KMS to NVIDIA renderer 0000:01:00.0\n";
  constexpr char multiple[] =
    "[kestrabel-kwin-gpu] multiple NVIDIA render devices found; set KESTRABEL_KWIN_RENDER_PCI\n";
  constexpr char invalid[] = "[kestrabel-kwin-gpu] invalid KESTRABEL_KWIN_RENDER_PCI; refusing GPU association\n";

  // Runs the probe with the library preloaded; as KWin or from its build path.
  probe_result_t run_probe(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                           bool as_kwin = true) {
    test_support::temp_dir_t dir {"kwin-gpu"};
    const auto out = dir.path + "/out";
    const auto err = dir.path + "/err";
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::string program = QUILLMERE_KWIN_PROBE;
      if (as_kwin) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/usr/bin", "tmpfs", 0, "mode=0755") != 0) {
          ::_exit(90);
        }
        std::error_code ec;
        std::filesystem::copy_file(QUILLMERE_KWIN_PROBE, "/usr/bin/kwin_wayland", ec);
        if (ec || ::chmod("/usr/bin/kwin_wayland", 0755) != 0) {
          ::_exit(91);
        }
        program = "/usr/bin/kwin_wayland";
      }
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      ::clearenv();
      ::setenv("LD_PRELOAD", KESTRABEL_KWIN_GPU, 1);
      ::setenv("LD_LIBRARY_PATH", QUILLMERE_FAKE_LIBDRM_DIR, 1);
      for (const auto &[key, value] : env) {
        ::setenv(key.c_str(), value.c_str(), 1);
      }
      std::vector<char *> argv {program.data()};
      for (const auto &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
      }
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(92);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test_support::slurp(out), test_support::slurp(err)};
  }

  class kwin_gpu: public ::testing::Test {
  protected:
    void SetUp() override {
      if (::geteuid() != 0) {
        QM_SKIP_MACHINE() << "running a program as /usr/bin/kwin_wayland needs root for a private mount namespace";
      }
      if (const auto &why = test_support::no_private_mount_namespace(); !why.empty()) {
        QM_SKIP_MACHINE() << why;
      }
    }
  };

  struct list_case_t {
    const char *name;
    std::string devices;
    const char *render_pci;  // null: unset
    std::string out;
    std::string err;
  };

  const std::string env_lines = "LD_PRELOAD=(unset)\nACTIVE=(unset)\nabi 4\n";

  TEST_F(kwin_gpu, the_virtual_device_becomes_the_one_nvidia_renderer) {
    const std::string nvidia = "pci 0000:01:00.0 vendor=10de\n";
    const std::string other_nvidia = "pci 0000:02:00.0 vendor=10de\n";
    const std::string virtual_kms = "bus4 kestrabel\n";
    const std::vector<list_case_t> cases {
      {"no NVIDIA device", "intel@0000:00:02.0;virtual", nullptr, "pci 0000:00:02.0 vendor=8086\n" + virtual_kms, ""},
      {"one NVIDIA device", "nvidia@0000:01:00.0;virtual", nullptr, nvidia + nvidia, attached},
      {"NVIDIA without a render node", "nvidia-norender@0000:01:00.0;virtual", nullptr,
       nvidia + virtual_kms, ""},
      {"two NVIDIA devices", "nvidia@0000:01:00.0;nvidia@0000:02:00.0;virtual", nullptr,
       nvidia + other_nvidia + virtual_kms, multiple},
      {"two, one named", "nvidia@0000:01:00.0;nvidia@0000:02:00.0;virtual", "0000:01:00.0",
       nvidia + other_nvidia + nvidia, attached},
      {"named in short hex", "nvidia@0000:02:00.0;nvidia@0000:01:00.0;virtual", "0:1:0.0",
       other_nvidia + nvidia + nvidia, attached},
      {"named device absent", "nvidia@0000:02:00.0;virtual", "0000:01:00.0", other_nvidia + virtual_kms, ""},
      {"three fields", "nvidia@0000:01:00.0;virtual", "1:0:0", nvidia + virtual_kms, invalid},
      {"trailing text", "nvidia@0000:01:00.0;virtual", "0000:01:00.0x", nvidia + virtual_kms, invalid},
      {"device 32", "nvidia@0000:01:00.0;virtual", "0000:01:20.0", nvidia + virtual_kms, invalid},
      {"empty value is unset", "nvidia@0000:01:00.0;virtual", "", nvidia + nvidia, attached},
    };
    for (const auto &c : cases) {
      std::map<std::string, std::string> env {{"KESTRABEL_KWIN_GPU_PRELOAD_ACTIVE", "1"},
                                              {"FAKE_DRM_DEVICES", c.devices}};
      if (c.render_pci) {
        env["KESTRABEL_KWIN_RENDER_PCI"] = c.render_pci;
      }
      const auto r = run_probe({"list"}, env);
      EXPECT_EQ(r.status, 0) << c.name;
      EXPECT_EQ(r.out, c.out + env_lines) << c.name;
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }

  TEST_F(kwin_gpu, single_device_queries_enumerate_to_find_the_renderer) {
    for (const char *mode : {"single", "devid"}) {
      const auto r = run_probe({mode, "1"}, {{"KESTRABEL_KWIN_GPU_PRELOAD_ACTIVE", "1"},
                                             {"FAKE_DRM_DEVICES", "nvidia@0000:01:00.0;virtual"}});
      EXPECT_EQ(r.out, "pci 0000:01:00.0 vendor=10de\n" + env_lines) << mode;
      EXPECT_EQ(r.err, attached) << mode;
    }
    const auto r = run_probe({"single", "0"}, {{"KESTRABEL_KWIN_GPU_PRELOAD_ACTIVE", "1"},
                                              {"FAKE_DRM_DEVICES", "nvidia@0000:01:00.0;virtual"}});
    EXPECT_EQ(r.out, "pci 0000:01:00.0 vendor=10de\n" + env_lines) << "the GPU itself is left alone";
    EXPECT_EQ(r.err, "");
  }

  TEST_F(kwin_gpu, counting_calls_pass_through_and_messages_come_once_from_eight_threads) {
    const std::map<std::string, std::string> env {{"KESTRABEL_KWIN_GPU_PRELOAD_ACTIVE", "1"},
                                                  {"FAKE_DRM_DEVICES", "nvidia@0000:01:00.0;virtual"}};
    auto r = run_probe({"count"}, env);
    EXPECT_EQ(r.out, "count 2\n" + env_lines);
    EXPECT_EQ(r.err, "");

    r = run_probe({"threads"}, env);
    EXPECT_EQ(r.out, "pci 0000:01:00.0 vendor=10de\npci 0000:01:00.0 vendor=10de\n" + env_lines);
    EXPECT_EQ(r.err, attached);

    r = run_probe({"threads"}, {{"KESTRABEL_KWIN_GPU_PRELOAD_ACTIVE", "1"},
                                {"FAKE_DRM_DEVICES", "nvidia@0000:01:00.0;nvidia@0000:02:00.0;virtual"}});
    EXPECT_EQ(r.err, multiple);
  }

  TEST_F(kwin_gpu, other_programs_and_unarmed_runs_are_passed_through) {
    const std::string devices = "nvidia@0000:01:00.0;virtual";
    const std::string unchanged = "pci 0000:01:00.0 vendor=10de\nbus4 kestrabel\n";
    auto r = run_probe({"list"}, {{"KESTRABEL_KWIN_GPU_PRELOAD_ACTIVE", "1"}, {"FAKE_DRM_DEVICES", devices}}, false);
    EXPECT_EQ(r.out, unchanged + "LD_PRELOAD=" + KESTRABEL_KWIN_GPU + "\nACTIVE=1\nabi 4\n");
    EXPECT_EQ(r.err, "");

    r = run_probe({"list"}, {{"FAKE_DRM_DEVICES", devices}});
    EXPECT_EQ(r.out, unchanged + "LD_PRELOAD=" + KESTRABEL_KWIN_GPU + "\nACTIVE=(unset)\nabi 4\n");
    EXPECT_EQ(r.err, "");
  }

  // The installed form: KWin's binary carries a file capability, so the
  // desktop user's KWin runs in secure-execution mode, where the loader
  // preloads only a bare name found in a standard library folder with the
  // set-user-ID bit. In a private mount namespace: the probe as the unit's
  // wrapper (no capability) and as /usr/bin/kwin_wayland (cap_sys_resource),
  // the library (and the stand-in libdrm) in the library folder through an
  // overlay, all run as an ordinary account; KWin's child is a third copy.
  // The capability is Debian's where this machine's bounding set has it.
  probe_result_t run_installed(const std::string &preload, const char *file_capability) {
    test_support::temp_dir_t dir {"kwin-gpu-installed"};
    const auto out = dir.path + "/out";
    const auto err = dir.path + "/err";
    const std::string libdir = QUILLMERE_SYSTEM_LIBDIR;
    const pid_t pid = ::fork();
    if (pid == 0) {
      namespace fs = std::filesystem;
      const std::string layers = dir.path + "/layers";
      std::error_code ec;
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/usr/bin", "tmpfs", 0, "mode=0755") != 0 || !fs::create_directories(layers, ec) ||
          ::mount("tmpfs", layers.c_str(), "tmpfs", 0, "mode=0755") != 0 || !fs::create_directory(layers + "/upper", ec) ||
          !fs::create_directory(layers + "/work", ec)) {
        ::_exit(90);
      }
      const std::string options = "lowerdir=" + libdir + ",upperdir=" + layers + "/upper,workdir=" + layers + "/work";
      if (::mount("overlay", libdir.c_str(), "overlay", 0, options.c_str()) != 0) {
        ::_exit(91);
      }
      fs::remove(libdir + "/libdrm.so.2", ec);
      for (const auto &[from, to, mode] : {std::tuple {std::string {QUILLMERE_KWIN_PROBE}, std::string {"/usr/bin/kwin_wayland_wrapper"}, 0755},
                                           std::tuple {std::string {QUILLMERE_KWIN_PROBE}, std::string {"/usr/bin/kwin_wayland"}, 0755},
                                           std::tuple {std::string {QUILLMERE_KWIN_PROBE}, std::string {"/usr/bin/kwin_child"}, 0755},
                                           std::tuple {std::string {KESTRABEL_KWIN_GPU}, libdir + "/libkestrabel-kwin-gpu.so", 04644},
                                           std::tuple {std::string {QUILLMERE_FAKE_LIBDRM_DIR} + "/libdrm.so.2", libdir + "/libdrm.so.2", 0644}}) {
        if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) || ::chmod(to.c_str(), static_cast<mode_t>(mode)) != 0) {
          ::_exit(92);
        }
      }
      cap_t caps = cap_from_text(file_capability);
      if (!caps || cap_set_file("/usr/bin/kwin_wayland", caps) != 0) {
        ::_exit(93);
      }
      cap_free(caps);
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
        ::_exit(94);
      }
      ::clearenv();
      ::setenv("LD_PRELOAD", preload.c_str(), 1);
      ::setenv("KESTRABEL_KWIN_GPU_PRELOAD_ACTIVE", "1", 1);
      ::setenv("FAKE_DRM_DEVICES", "nvidia@0000:01:00.0;virtual", 1);
      char *argv[] {const_cast<char *>("/usr/bin/kwin_wayland_wrapper"), const_cast<char *>("exec"), const_cast<char *>("/usr/bin/kwin_wayland"),
                    const_cast<char *>("spawn"), const_cast<char *>("/usr/bin/kwin_child"), nullptr};
      ::execv(argv[0], argv);
      ::_exit(95);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test_support::slurp(out), test_support::slurp(err)};
  }

  // Named by its bare soname the library reaches the capability-bearing
  // KWin and is armed there, while KWin's children get neither variable;
  // by its path (the form the loader drops in secure mode) it never gets
  // there. The wrapper keeps both for the KWin it starts.
  TEST_F(kwin_gpu, the_installed_form_reaches_a_kwin_with_a_file_capability) {
    const std::string libdir = QUILLMERE_SYSTEM_LIBDIR;
    const std::string nvidia = "pci 0000:01:00.0 vendor=10de\n";
    struct case_t {
      const char *name;
      std::string preload;
      std::string out;
      std::string err;
    };
    const case_t cases[] {
      {"bare soname", "libkestrabel-kwin-gpu.so",
       "LD_PRELOAD=libkestrabel-kwin-gpu.so\nACTIVE=1\nabi 4\n"  // the wrapper: loaded, unarmed
       "secure 1\n" + nvidia + nvidia +  // KWin: armed
         "LD_PRELOAD=(unset)\nACTIVE=(unset)\n"  // its child
         "LD_PRELOAD=(unset)\nACTIVE=(unset)\nabi 4\n",
       attached},
      {"path", libdir + "/libkestrabel-kwin-gpu.so",
       "LD_PRELOAD=" + libdir + "/libkestrabel-kwin-gpu.so\nACTIVE=1\nabi 4\n"
       "secure 1\n" + nvidia + "bus4 kestrabel\n"
       "LD_PRELOAD=(unset)\nACTIVE=1\n"
       "LD_PRELOAD=(unset)\nACTIVE=1\n",
       ""},
    };
    const char *file_capability = nullptr;
    for (const auto &[name, value] : {std::pair {"cap_sys_resource=ep", CAP_SYS_RESOURCE}, std::pair {"cap_net_bind_service=ep", CAP_NET_BIND_SERVICE}}) {
      if (!file_capability && cap_get_bound(value) == 1) {
        file_capability = name;
      }
    }
    if (!file_capability) {
      QM_SKIP_MACHINE() << "neither cap_sys_resource nor cap_net_bind_service is in this machine's bounding set";
    }
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const auto r = run_installed(c.preload, file_capability);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
    }
  }

}  // namespace
