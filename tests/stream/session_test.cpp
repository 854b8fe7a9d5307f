// The launch identifier noted by the launch and resume paths.
#include "stream/session.h"

#include <gtest/gtest.h>

namespace {

  stream::launch_id_t id_of(std::uint8_t first, std::uint8_t last) {
    stream::launch_id_t id {};
    id.front() = first;
    id.back() = last;
    return id;
  }

  TEST(note_last_launch_id, keeps_the_latest_real_identifier) {
    stream::clear_last_launch_id();
    stream::launch_noted = false;

    const stream::launch_id_t a = id_of(1, 0);
    const stream::launch_id_t b = id_of(0, 0xFF);  // only the last byte set still counts
    struct {
      const char *what;
      std::optional<stream::launch_id_t> given;
      std::optional<stream::launch_id_t> kept;
    } const cases[] {
      {"first identifier", a, a},
      {"absent keeps it", std::nullopt, a},
      {"all zero keeps it", stream::launch_id_t {}, a},
      {"a newer one replaces it", b, b},
      {"the same again", b, b},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      stream::launch_noted = false;
      stream::note_last_launch_id(c.given);
      EXPECT_TRUE(stream::launch_noted) << "every call marks the launch";
      EXPECT_EQ(stream::last_launch_id(), c.kept);
    }

    stream::clear_last_launch_id();
    EXPECT_FALSE(stream::last_launch_id());
  }

}  // namespace
