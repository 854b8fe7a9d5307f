// Box art: which file an entry's image path names, and reading image files,
// on a machine host only from the two trusted folders.
#pragma once

#include <optional>
#include <string>

namespace proc {

  // The folder of the packaged box art ("/usr/share/quillmere", or the
  // folder QUILLMERE_ASSETS_DIR names when the host started).
  std::string shared_data_dir();
  // The packaged default box art in that folder.
  std::string default_image_path();
  // "covers" in the configuration folder; empty while that is not known.
  std::string covers_dir();

  // The PNG to serve for an entry's image path; the default box art for an
  // empty or unusable path.
  std::string resolve_app_image(std::string image_path);

  // The first 8 bytes of the file.
  std::optional<std::string> read_image_header(const std::string &path);
  // The whole file when it is a PNG of 8 bytes to 16 MiB.
  std::optional<std::string> load_png_file(const std::string &path);
  // 64 lower-case hex digits of the file's SHA-256.
  std::optional<std::string> image_sha256(const std::string &path);

  // A PNG below the shared data folder or the covers folder, reached
  // without symbolic links, mount crossings or wrongly owned folders, and
  // unchanged while read: the whole file with `read_all`, else 8 bytes.
  std::optional<std::string> read_contained_image(const std::string &path, bool read_all);

}  // namespace proc
