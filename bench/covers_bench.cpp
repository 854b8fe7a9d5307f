// Cover cache costs: converting a 600x900 JPEG against bare libjpeg plus
// libpng with the same settings, and a warm ensure_cover pass over 1,000
// games against reading each game's header bytes and ".meta" file.
#include <benchmark/benchmark.h>
#include <png.h>

#include <chrono>
#include <fstream>

#include "image_fixtures.h"
#include "platform/linux/catalog/cover_cache.h"
#include "platform/linux/catalog/steam_artwork.h"

namespace {

  namespace fs = std::filesystem;
  namespace art = platf::steam::artwork;

  struct bench_dir_t {
    fs::path path = fs::temp_directory_path() / ("qm-covers-bench-" + std::to_string(::getpid()));
    bench_dir_t() {
      fs::create_directories(path);
    }
    ~bench_dir_t() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };

  void write_bytes(const fs::path &path, const art::bytes_t &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out {path, std::ios::binary};
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  void append_png(png_structp png, png_bytep data, png_size_t length) {
    auto *out = static_cast<art::bytes_t *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
  }

  // The same work without our wrapping: decode to RGB rows, expand to RGBA,
  // encode RGBA with default settings.
  art::bytes_t bare_convert(const art::bytes_t &jpeg) {
    jpeg_decompress_struct info {};
    jpeg_error_mgr error {};
    info.err = jpeg_std_error(&error);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), jpeg.size());
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    const std::size_t w = info.output_width;
    const std::size_t h = info.output_height;
    art::bytes_t rgba(w * h * 4);
    art::bytes_t row(w * 3);
    while (info.output_scanline < h) {
      std::size_t y = info.output_scanline;
      JSAMPROW rows[1] {row.data()};
      jpeg_read_scanlines(&info, rows, 1);
      for (std::size_t x = 0; x < w; ++x) {
        rgba[(y * w + x) * 4] = row[x * 3];
        rgba[(y * w + x) * 4 + 1] = row[x * 3 + 1];
        rgba[(y * w + x) * 4 + 2] = row[x * 3 + 2];
        rgba[(y * w + x) * 4 + 3] = 255;
      }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    art::bytes_t out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop pinfo = png_create_info_struct(png);
    png_set_write_fn(png, &out, append_png, nullptr);
    png_set_IHDR(png, pinfo, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, pinfo);
    for (std::size_t y = 0; y < h; ++y) {
      png_write_row(png, rgba.data() + y * w * 4);
    }
    png_write_end(png, pinfo);
    png_destroy_write_struct(&png, &pinfo);
    return out;
  }

  // Times `ours` and `theirs` alternately in every iteration, so that a
  // busy machine weighs on both alike; `ratio` is ours over theirs.
  template<class ours_t, class theirs_t>
  void paired(benchmark::State &state, ours_t ours, theirs_t theirs) {
    double ours_seconds = 0;
    double theirs_seconds = 0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      ours();
      const auto middle = std::chrono::steady_clock::now();
      theirs();
      const auto end = std::chrono::steady_clock::now();
      ours_seconds += std::chrono::duration<double>(middle - start).count();
      theirs_seconds += std::chrono::duration<double>(end - middle).count();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = benchmark::Counter(ours_seconds * 1e3 / n);
    state.counters["theirs_ms"] = benchmark::Counter(theirs_seconds * 1e3 / n);
    state.counters["ratio"] = benchmark::Counter(theirs_seconds > 0 ? ours_seconds / theirs_seconds : 0);
  }

  // convert_to_png against bare libjpeg plus libpng (goal: ratio <= 1.05).
  void BM_ConvertToPngAgainstBareLibraries(benchmark::State &state) {
    bench_dir_t dir;
    const fs::path file = dir.path / "portrait.jpg";
    write_bytes(file, catalog_test::make_jpeg(600, 900));
    paired(
      state,
      [&] {
        benchmark::DoNotOptimize(art::convert_to_png(file));
      },
      [&] {
        // Reading the file is part of both.
        benchmark::DoNotOptimize(bare_convert(art::read_file_bytes(file)));
      });
  }
  BENCHMARK(BM_ConvertToPngAgainstBareLibraries)->Unit(benchmark::kMillisecond);

  // 1,000 games whose portraits and covers are in place.
  struct warm_library_t {
    bench_dir_t dir;
    fs::path data = dir.path / "data";
    std::vector<platf::steam::game_t> games;

    warm_library_t() {
      const art::bytes_t portrait = catalog_test::make_png(600, 900);
      for (std::uint32_t id = 1; id <= 1000; ++id) {
        platf::steam::game_t g;
        g.app_id = id;
        g.artwork_path = dir.path / "library" / (std::to_string(id) + "_library_600x900_2x.png");
        write_bytes(g.artwork_path, portrait);
        games.push_back(g);
      }
      art::ensure_cover(games, data, {});
    }
  };

  // A warm ensure_cover pass against reading each game's header bytes and
  // ".meta" file (goal: ratio <= 2).
  void BM_EnsureCoverWarmAgainstHeaderAndMetaReads(benchmark::State &state) {
    warm_library_t library;
    paired(
      state,
      [&] {
        art::ensure_cover(library.games, library.data, {});
        benchmark::DoNotOptimize(library.games.front().artwork_client_path);
      },
      [&] {
        for (const auto &g : library.games) {
          benchmark::DoNotOptimize(platf::steam::artwork::read_file_head(g.artwork_path));
          std::ifstream meta {art::meta_path(art::cover_path(library.data, g.app_id))};
          std::string text((std::istreambuf_iterator<char>(meta)), std::istreambuf_iterator<char>());
          benchmark::DoNotOptimize(text);
        }
      });
  }
  BENCHMARK(BM_EnsureCoverWarmAgainstHeaderAndMetaReads)->Unit(benchmark::kMillisecond);

}  // namespace
