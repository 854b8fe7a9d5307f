// Post-mortem mode on lavapipe, in a child process: a device loss writes the
// report into the log folder (new file, mode 0600), says so and ends the
// process with SIGABRT. Outside the mode a loss report returns at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "support/self_child.h"
#include "support/vk_test_layer/vk_test_layer.h"
#include "vulkan_fixture.h"
#include "wavelet/device.h"

namespace {
#include "squares.comp.spv.h"
}  // namespace

namespace {

  namespace fs = std::filesystem;

  // The child: a device in post-mortem mode reports a lost device.
  TEST(wavelet_post_mortem, DISABLED_child) {
    const auto scenario = test_support::child_scenario();
    ASSERT_FALSE(scenario.empty());
    wavelet_test::lavapipe_t vk;
    ASSERT_TRUE(vk.open_device());
    Vulkan::Device device;
    ASSERT_TRUE(device.init_from_context(vk.context.get(), {}));
    if (scenario == "off") {
      device.report_device_lost();  // returns: the mode is off
      return;
    }
    ASSERT_TRUE(device.breadcrumbs_enabled());
    Vulkan::set_post_mortem_folder(std::getenv("REPORT_FOLDER"));
    auto cmd = device.request_command_buffer();
    if (scenario == "injected") {
      // Binding a program leaves a breadcrumb per shader.
      const auto layout = wavelet_test::storage_buffer_layout();
      Vulkan::Program *program = device.get_program(wavelet_squares_spirv, sizeof(wavelet_squares_spirv), &layout);
      ASSERT_TRUE(program);
      cmd->set_program(program);
    }
    cmd->memory_barrier(VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                        VK_ACCESS_2_SHADER_READ_BIT);
    EXPECT_NE(cmd->get_breadcrumb_slot(), Vulkan::no_breadcrumb_slot);
    if (scenario == "injected") {
      // The tests' layer loses the device at this submission.
      Vulkan::Fence fence;
      device.submit(cmd, &fence);
      ADD_FAILURE() << "a lost device at submission did not end the process";
      return;
    }
    if (scenario == "hung") {
      // The tests' layer times every semaphore wait out: the frame
      // context's reclaim gives the GPU 1 s, then reports.
      device.submit(cmd);
      device.advance_frame_context();
      device.advance_frame_context();
      ADD_FAILURE() << "a frame the GPU never finished did not end the process";
      return;
    }
    device.submit(cmd);
    device.report_device_lost();
    ADD_FAILURE() << "report_device_lost returned in post-mortem mode";
  }

  fs::path fresh_folder() {
    char templ[] = "/tmp/vantile-report-XXXXXX";
    return mkdtemp(templ);
  }

  // Runs the child scenario in post-mortem mode with its report folder.
  // The child ends by abort, without its destructors: its validation folder
  // is made and removed here, and its log handed back in `validation`.
  test_support::process_result_t run_post_mortem_child(const char *scenario, const fs::path &folder, std::string *validation = nullptr) {
    const auto layer_folder = fresh_folder();
    test_support::process_options_t options;
    options.env["VANTILE_VULKAN_POST_MORTEM"] = "1";
    options.env["REPORT_FOLDER"] = folder.string();
    options.env[wavelet_test::child_validation_folder] = layer_folder.string();
    options.timeout = std::chrono::seconds(60);
    auto result = test_support::run_child_scenario("wavelet_post_mortem.DISABLED_child", scenario, options);
    if (validation) {
      *validation = wavelet_test::read_file(layer_folder / "validation.log");
    }
    fs::remove_all(layer_folder);
    return result;
  }

  TEST(wavelet_post_mortem, lost_device_writes_the_report_and_aborts) {
    WAVELET_REQUIRE_VULKAN();
    const auto folder = fresh_folder();
    std::string validation;
    const auto result = run_post_mortem_child("on", folder, &validation);
    EXPECT_EQ(result.exit_code, 128 + SIGABRT) << result.out << result.err;
    EXPECT_EQ(validation, "");
    EXPECT_NE(result.err.find("[ERROR]: Device hung ... Attempting to grab post-mortem data to: " + folder.string() + "/vantile-post-mortem-"),
              std::string::npos)
      << result.err;
    EXPECT_NE(result.err.find("[ERROR]: Completed post-mortem analysis, will crash now.\n"), std::string::npos) << result.err;

    std::vector<fs::path> reports;
    for (const auto &entry : fs::directory_iterator(folder)) {
      reports.push_back(entry.path());
    }
    ASSERT_EQ(reports.size(), 1u);
    struct stat st {};
    ASSERT_EQ(lstat(reports[0].c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto text = wavelet_test::read_file(reports[0]);
    // Lavapipe never reports the loss: the report says so, then goes on.
    EXPECT_NE(text.find("Cannot observe device lost state, report may be incomplete ...\nPost-mortem analysis ...\n"), std::string::npos) << text;
    EXPECT_NE(text.find("... DONE\n"), std::string::npos) << text;
    fs::remove_all(folder);
  }

  TEST(wavelet_post_mortem, loss_at_submission_reports_checkpoints_and_fault_records) {
    WAVELET_REQUIRE_VULKAN();
    const auto folder = fresh_folder();
    vk_test_layer::scoped_t layer({{"QUILLMERE_VK_LAYER_DIAGNOSTICS", "1"}, {"QUILLMERE_VK_LAYER_FAIL", "vkQueueSubmit2=-4"}});
    const auto result = run_post_mortem_child("injected", folder);
    EXPECT_EQ(result.exit_code, 128 + SIGABRT) << result.out << result.err;
    EXPECT_NE(result.err.find("[ERROR]: vkQueueSubmit2 failed (code: -4).\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("[ERROR]: Observed device lost after "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("[ERROR]: Completed post-mortem analysis, will crash now.\n"), std::string::npos) << result.err;

    std::vector<fs::path> reports;
    for (const auto &entry : fs::directory_iterator(folder)) {
      reports.push_back(entry.path());
    }
    ASSERT_EQ(reports.size(), 1u);
    const auto text = wavelet_test::read_file(reports[0]);
    // The loss is seen at once; the command buffer's section and the
    // driver's fault record follow, in this order.
    EXPECT_EQ(text.rfind("Post-mortem analysis ...\n", 0), 0u) << text;
    const auto section = text.find("=== Command Buffer ===\n");
    const auto fault = text.find("=== Fault ===\n");
    ASSERT_NE(section, std::string::npos) << text;
    ASSERT_NE(fault, std::string::npos) << text;
    EXPECT_LT(section, fault);
    const auto shader = text.find("Shader (#", section);
    ASSERT_NE(shader, std::string::npos) << text;
    EXPECT_EQ(text.find(")\n", shader), shader + 9 + 16) << "16 hex digits of the shader's hash";
    EXPECT_LT(shader, text.find("barrier\n", section));
    EXPECT_NE(text.find("  Desc: injected fault\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Memory fault: WriteInvalid\n"), std::string::npos) << text;
    EXPECT_NE(text.find("#0000000000001000"), std::string::npos) << text;
    // Then the aborted shader's message and the vendor's dump.
    const auto abort = text.find("ShaderAbort payload: id=7 mask=beef\n");
    const auto dump = text.find("\n\nVENDOR BINARY DUMP follows newline\nvendorID: #10005\ndriverVersion: #560000\ndeviceID: #1234\napiVersion: #403000\n"
                                "applicationName: canned\napplicationVersion: #3\npipelineCacheUUID: 00112233445566778899aabbccddeeff\nRAW!... DONE\n");
    ASSERT_NE(abort, std::string::npos) << text;
    ASSERT_NE(dump, std::string::npos) << text;
    EXPECT_LT(fault, abort);
    EXPECT_LT(abort, dump);
    fs::remove_all(folder);
  }

  // In post-mortem mode a frame context whose work is not done within 1 s
  // (the tests' layer holds each wait for its timeout) is reported, where
  // it would otherwise wait without end.
  TEST(wavelet_post_mortem, frame_not_done_within_a_second_is_reported) {
    WAVELET_REQUIRE_VULKAN();
    const auto folder = fresh_folder();
    vk_test_layer::scoped_t layer({{"QUILLMERE_VK_LAYER_FAIL", "vkWaitSemaphores=2"}});
    const auto start = std::chrono::steady_clock::now();
    const auto result = run_post_mortem_child("hung", folder);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.exit_code, 128 + SIGABRT) << result.out << result.err;
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_NE(result.err.find("[ERROR]: Device hung ... Attempting to grab post-mortem data to: "), std::string::npos) << result.err;
    std::vector<fs::path> reports;
    for (const auto &entry : fs::directory_iterator(folder)) {
      reports.push_back(entry.path());
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(wavelet_test::read_file(reports[0]).find("... DONE\n"), std::string::npos);
    fs::remove_all(folder);
  }

  // The report file is made new in the log folder, readable by its owner
  // only; a name already taken, by a file or by a link planted there, is
  // never written through, and the report then goes to standard error.
  TEST(wavelet_post_mortem, report_file_is_new_private_and_never_followed) {
    const auto folder = fresh_folder();
    const std::string name = "vantile-post-mortem-2026-01-01-00-00-00.txt";
    const auto path = folder / name;
    const auto target = folder / "target";
    auto write = [](const fs::path &p, const char *text) {
      std::ofstream(p) << text;
    };
    enum class taken_t { no, by_file, by_link, by_dangling_link };
    struct case_t {
      const char *what;
      taken_t taken;
      std::string folder;
      bool opened;
    } cases[] = {
      {"fresh name", taken_t::no, folder, true},
      {"name taken by a file", taken_t::by_file, folder, false},
      {"name is a link to a file", taken_t::by_link, folder, false},
      {"name is a link to nothing", taken_t::by_dangling_link, folder, false},
      {"folder missing", taken_t::no, (folder / "absent").string(), false},
      {"no folder", taken_t::no, "", false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      fs::remove(path);
      fs::remove(target);
      if (c.taken == taken_t::by_file) {
        write(path, "earlier report");
      } else if (c.taken == taken_t::by_link) {
        write(target, "not a report");
        fs::create_symlink(target, path);
      } else if (c.taken == taken_t::by_dangling_link) {
        fs::create_symlink(target, path);
      }
      std::FILE *file = Vulkan::open_post_mortem_report(c.folder, name);
      EXPECT_EQ(file != nullptr, c.opened);
      if (file) {
        std::fputs("report", file);
        std::fclose(file);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(wavelet_test::read_file(path), "report");
      }
      if (c.taken == taken_t::by_file) {
        EXPECT_EQ(wavelet_test::read_file(path), "earlier report");
      } else if (c.taken == taken_t::by_link) {
        EXPECT_EQ(wavelet_test::read_file(target), "not a report");
      } else if (c.taken == taken_t::by_dangling_link) {
        EXPECT_FALSE(fs::exists(target));
      }
    }
    fs::remove_all(folder);
  }

  TEST(wavelet_post_mortem, report_without_the_mode_returns) {
    WAVELET_REQUIRE_VULKAN();
    test_support::process_options_t options;
    options.unset_env.push_back("VANTILE_VULKAN_POST_MORTEM");
    QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario("wavelet_post_mortem.DISABLED_child", "off", options));
  }

}  // namespace
