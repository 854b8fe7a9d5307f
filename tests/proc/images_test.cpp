// Box art: which file an image path names and which files are served.
#include "proc/detail/images.h"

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

}  // namespace
