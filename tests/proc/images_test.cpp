// Box art: which file an image path names and which files are served.
#include "proc/detail/images.h"
#include "proc/images.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "proc_fixture.h"

namespace {

  using proc_test::app_dir_t;
  using proc_test::png_bytes;
  using proc_test::write_file;

  TEST(AppImages, ResolveImagePaths) {
    app_dir_t dir {"proc-resolve"};
    const std::string shared = dir.dir.string();
    const std::string box = shared + "/box.png";
    write_file(dir.dir / "covers/Game.PNG", png_bytes);
    write_file(dir.dir / "covers/fake.png", "not a png at all");
    write_file(dir.dir / "covers/game.jpg", png_bytes);
    auto outside = test_support::make_temp_dir("proc-outside");
    write_file(outside + "/art.png", png_bytes);
    write_file(outside + "/bad.png", "GIF89a....");

    struct resolve_case_t {
      std::string path;
      std::string expected;
    };
    const resolve_case_t cases[] = {
      {"", box},
      {"covers/Game.PNG", shared + "/covers/Game.PNG"},  // relative: in the shared data folder, any case of .png
      {"covers/game.jpg", box},  // only PNG files
      {"covers/fake.png", box},  // read, but no PNG signature
      {"covers/missing.png", box},
      {"./assets/steam.png", shared + "/./assets/steam.png"},
      {outside + "/art.png", outside + "/art.png"},  // absolute paths stay
      {outside + "/bad.png", box},
      {outside, box},
    };
    write_file(dir.dir / "assets/steam.png", png_bytes);
    for (const auto &c : cases) {
      EXPECT_EQ(proc::resolve_app_image(c.path), c.expected) << c.path;
    }
    // The Steam image alias names steam.png in the shared folder when the
    // joined path cannot be read, without reading it.
    std::filesystem::remove_all(dir.dir / "assets");
    EXPECT_EQ(proc::resolve_app_image("./assets/steam.png"), shared + "/steam.png");
    std::filesystem::remove_all(outside);
  }

  TEST(AppImages, LoadOnlyPngFilesWithinTheSizeBounds) {
    app_dir_t dir {"proc-load"};
    const std::string signature = png_bytes.substr(0, 8);
    struct load_case_t {
      const char *name;
      std::string content;
      bool loads;
    };
    const load_case_t cases[] = {
      {"seven.png", signature.substr(0, 7), false},
      {"eight.png", signature, true},
      {"normal.png", png_bytes, true},
      {"text.png", "plain text, long enough", false},
      {"largest.png", signature + std::string(proc::detail::png_max_size - 8, 'x'), true},
      {"too_large.png", signature + std::string(proc::detail::png_max_size - 7, 'x'), false},
    };
    for (const auto &c : cases) {
      auto path = dir.dir / c.name;
      write_file(path, c.content);
      auto bytes = proc::load_png_file(path.string());
      EXPECT_EQ(bytes.has_value(), c.loads) << c.name;
      if (bytes) {
        EXPECT_EQ(*bytes, c.content) << c.name;
      }
    }
    EXPECT_FALSE(proc::load_png_file((dir.dir / "missing.png").string()));
    EXPECT_FALSE(proc::load_png_file(dir.dir.string()));
    ASSERT_EQ(::mkfifo((dir.dir / "fifo.png").c_str(), 0600), 0);
    EXPECT_FALSE(proc::load_png_file((dir.dir / "fifo.png").string()));  // never blocks on a pipe
  }

  TEST(AppImages, MachineHostReadsOnlyBelowTheSharedFolder) {
    app_dir_t dir {"proc-machine"};
    write_file(dir.dir / "art.png", png_bytes);
    ASSERT_EQ(::chmod(dir.dir.c_str(), 0755), 0);  // the shared folder's own rules
    ASSERT_EQ(::chmod((dir.dir / "art.png").c_str(), 0644), 0);
    auto outside = test_support::make_temp_dir("proc-outside");
    write_file(outside + "/art.png", png_bytes);
    std::filesystem::create_symlink(outside + "/art.png", dir.dir / "link.png");

    ::setenv("QUILLMERE_MACHINE_HOST", "1", 1);
    EXPECT_TRUE(proc::load_png_file((dir.dir / "art.png").string()));
    EXPECT_FALSE(proc::load_png_file(outside + "/art.png"));
    EXPECT_FALSE(proc::load_png_file((dir.dir / "link.png").string()));
    EXPECT_FALSE(proc::load_png_file((dir.dir / "../" / std::filesystem::path {outside}.filename() / "art.png").string()));
    EXPECT_FALSE(proc::load_png_file("art.png"));
    ::unsetenv("QUILLMERE_MACHINE_HOST");
    EXPECT_TRUE(proc::load_png_file(outside + "/art.png"));
    std::filesystem::remove_all(outside);
  }

  TEST(AppImages, Sha256OfAFile) {
    app_dir_t dir {"proc-sha"};
    write_file(dir.dir / "abc.png", "abc");
    EXPECT_EQ(proc::image_sha256((dir.dir / "abc.png").string()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(proc::image_sha256((dir.dir / "missing.png").string()));
  }

  // The contained reader of a machine host: a file is served only when its
  // folder, every folder on the way and the file itself have the owner and
  // mode of their trusted root, and no link or mount is crossed.
  class ContainedReader: public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
      proc::detail::set_openat2_disabled(GetParam());
      base = test_support::make_temp_dir("proc-contained");
      share = base + "/share";
      covers = base + "/covers";
      make_dir(share, 0755);
      make_dir(covers, 0700);
      proc::detail::set_shared_data_dir(share);
      proc::detail::set_covers_dir(covers);
    }

    void TearDown() override {
      proc::detail::set_openat2_disabled(false);
      proc::detail::set_shared_data_dir({});
      proc::detail::set_covers_dir({});
      std::filesystem::remove_all(base);
    }

    static void make_dir(const std::string &path, mode_t mode) {
      std::filesystem::create_directories(path);
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    static void make_file(const std::string &path, const std::string &content, mode_t mode) {
      write_file(path, content);
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    std::string base;
    std::string share;
    std::string covers;
  };

  TEST_P(ContainedReader, RefusalTable) {
    const std::string signature = png_bytes.substr(0, 8);
    make_file(share + "/art.png", png_bytes, 0644);
    make_file(share + "/eight.png", signature, 0644);
    make_file(share + "/seven.png", signature.substr(0, 7), 0644);
    make_file(share + "/text.png", "not an image at all", 0644);
    make_file(share + "/writable.png", png_bytes, 0664);
    make_file(share + "/private.png", png_bytes, 0600);
    make_dir(share + "/games", 0755);
    make_file(share + "/games/deep.png", png_bytes, 0644);
    make_dir(share + "/open", 0775);
    make_file(share + "/open/art.png", png_bytes, 0644);
    make_dir(share + "/sticky", 01755);
    make_file(share + "/sticky/art.png", png_bytes, 0644);
    std::filesystem::create_symlink(share + "/art.png", share + "/link.png");
    std::filesystem::create_directory_symlink(share + "/games", share + "/linked");
    make_file(covers + "/cover.png", png_bytes, 0600);
    make_file(covers + "/shared.png", png_bytes, 0644);
    make_dir(covers + "/sub", 0700);
    make_file(covers + "/sub/cover.png", png_bytes, 0600);
    make_dir(covers + "/wide", 0750);
    make_file(covers + "/wide/cover.png", png_bytes, 0600);
    make_file(base + "/outside.png", png_bytes, 0644);

    struct contained_case_t {
      std::string path;
      bool served;
      bool walk_only;  // refused only by the walk's folder rules (openat2 checks none)
    };
    const contained_case_t cases[] = {
      {share + "/art.png", true, false},
      {share + "/eight.png", true, false},
      {share + "/games/deep.png", true, false},
      {covers + "/cover.png", true, false},
      {covers + "/sub/cover.png", true, false},
      {share + "/seven.png", false, false},
      {share + "/text.png", false, false},
      {share + "/writable.png", false, false},  // 0664
      {share + "/private.png", false, false},  // not the shared file mode
      {covers + "/shared.png", false, false},  // not the covers file mode
      {share + "/open/art.png", false, true},  // group-writable folder on the way
      {share + "/sticky/art.png", false, true},
      {covers + "/wide/cover.png", false, true},  // covers folders are exactly 0700
      {share + "/link.png", false, false},
      {share + "/linked/deep.png", false, false},
      {share + "/games/../art.png", true, false},  // normalised before the check
      {share + "/../outside.png", false, false},
      {base + "/outside.png", false, false},
      {share, false, false},
      {"art.png", false, false},
      {"share/art.png", false, false},
    };
    for (const auto &c : cases) {
      const bool expected = c.served || (c.walk_only && !GetParam());
      EXPECT_EQ(proc::read_contained_image(c.path, true).has_value(), expected) << c.path;
      auto header = proc::read_contained_image(c.path, false);
      EXPECT_EQ(header.has_value(), expected) << c.path;
      if (header) {
        EXPECT_EQ(*header, signature);
      }
    }
    EXPECT_EQ(proc::read_contained_image(share + "/art.png", true), png_bytes);
  }

  TEST_P(ContainedReader, RootsWithTheWrongModeServeNothing) {
    make_file(share + "/art.png", png_bytes, 0644);
    make_file(covers + "/cover.png", png_bytes, 0600);
    ASSERT_EQ(::chmod(share.c_str(), 0775), 0);
    ASSERT_EQ(::chmod(covers.c_str(), 0755), 0);
    EXPECT_FALSE(proc::read_contained_image(share + "/art.png", true));
    EXPECT_FALSE(proc::read_contained_image(covers + "/cover.png", true));
  }

  TEST_P(ContainedReader, MachineHostReadersUseIt) {
    make_file(share + "/art.png", png_bytes, 0644);
    make_file(share + "/loose.png", png_bytes, 0666);
    ::setenv("QUILLMERE_MACHINE_HOST", "1", 1);
    EXPECT_EQ(proc::resolve_app_image("art.png"), share + "/art.png");
    EXPECT_EQ(proc::resolve_app_image("loose.png"), share + "/box.png");
    EXPECT_TRUE(proc::image_sha256(share + "/art.png"));
    EXPECT_FALSE(proc::image_sha256(share + "/loose.png"));
    ::setenv("QUILLMERE_MACHINE_HOST", "yes", 1);  // only "1" means a machine host here
    EXPECT_TRUE(proc::load_png_file(share + "/loose.png"));
    ::unsetenv("QUILLMERE_MACHINE_HOST");
  }

  INSTANTIATE_TEST_SUITE_P(OpenPaths, ContainedReader, testing::Values(false, true), [](const testing::TestParamInfo<bool> &info) {
    return info.param ? std::string {"Walk"} : std::string {"Openat2"};
  });

}  // namespace
