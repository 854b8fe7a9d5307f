// Application covers and icons for the console: the cover lookup over its
// candidate files, serving only real images, and fetching a cover from the
// configured image host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "confighttp/responses.h"

namespace confighttp {

  void GetAppCover(response_ptr response, request_ptr request);
  void GetAppIcon(response_ptr response, request_ptr request);
  // Runs on the console's task pool: a download must not hold the server.
  void UploadCover(response_ptr response, request_ptr request);

  // The cover file of the application with this uuid: the first regular
  // file among its candidates, else the shared default cover; none when the
  // uuid names no application.
  std::optional<std::filesystem::path> resolve_cover_path_for_uuid(const std::string &uuid);

  // Whether an image path names a regular file in one of the places the
  // console's cover lookup or the clients' box art lookup reads it.
  bool cover_path_names_file(const std::string &image_path);

  // The last write time of the file the cover route serves for the
  // application (0: none): the version the page puts in the cover's URL,
  // so that a replaced picture is a new URL and no cached copy is shown.
  std::int64_t cover_version_for_uuid(const std::string &uuid);

  // Largest image file the console serves or downloads.
  inline constexpr std::size_t max_cover_bytes = 16 * 1024 * 1024;

  // The bytes of an image file: a regular file (checked on the opened
  // descriptor, so a FIFO or device never blocks the reader) of at most
  // max_cover_bytes that starts like a PNG, JPEG, GIF, WebP, ICO or SVG.
  std::optional<std::string> load_image_file(const std::filesystem::path &path);

  // Whether the bytes begin with one of those image signatures.
  bool has_image_signature(std::string_view bytes);

  // The extension a download keeps for its "_src" file: the last path
  // segment's ".ext" (query and fragment cut), lower-cased; ".img" when
  // there is none or it is longer than 8 characters.
  std::string download_extension(const std::string &url);

}  // namespace confighttp
