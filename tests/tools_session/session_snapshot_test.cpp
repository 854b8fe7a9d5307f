// The desktop-session state file: who may write it, its format, and the
// checks against the user database.
#include "broker/session_snapshot.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <functional>

#include "support/session_fixture.h"

namespace {

  using fixture_t = test_support::session_fixture_t;
  using values_t = std::vector<std::pair<std::string, std::string>>;
  using session_broker::broker_load_session;
  using session_broker::broker_session;

  class session_snapshot: public ::testing::Test {
  protected:
    void SetUp() override {
      QM_SKIP_WITHOUT_SESSION_FIXTURE();
      fixture_t::options_t options;
      options.dbus = false;
      ASSERT_EQ(session.start(options), "");
    }

    values_t with(const std::string &key, const std::string &value) const {
      auto values = session.session_values();
      for (auto &[k, v] : values) {
        if (k == key) {
          v = value;
        }
      }
      return values;
    }

    bool load(broker_session &s, std::uint64_t generation = 7) {
      return broker_load_session(s, fixture_t::service_gid, generation);
    }

    fixture_t session;
  };

  TEST_F(session_snapshot, the_fixture_session_loads) {
    broker_session s;
    ASSERT_TRUE(load(s));
    EXPECT_STREQ(s.user, "deskuser");
    EXPECT_STREQ(s.role, "desktop");
    EXPECT_EQ(s.uid, 1001u);
    EXPECT_EQ(s.gid, 1001u);
    EXPECT_EQ(s.group_count, 3u);
    EXPECT_EQ(s.generation, 7u);
    EXPECT_STREQ(s.home, session.home().c_str());
  }

  TEST_F(session_snapshot, state_file_table) {
    struct case_t {
      const char *name;
      std::function<std::string()> text;  // the file's text
      bool accepted;
      int error;
    };
    const auto fmt = fixture_t::format_values;
    const std::vector<case_t> cases {
      {"generation plus one", [&] { return fmt(with("generation", "8")); }, false, EINVAL},
      {"a repeated key",
       [&] {
         auto v = session.session_values();
         v.push_back({"role", "desktop"});
         return fmt(v);
       },
       false, EINVAL},
      {"a missing key",
       [&] {
         auto v = session.session_values();
         v.pop_back();
         return fmt(v);
       },
       false, EINVAL},
      {"an unknown key",
       [&] {
         auto v = session.session_values();
         v.push_back({"colour", "blue"});
         return fmt(v);
       },
       false, EINVAL},
      {"a blank in the session id", [&] { return fmt(with("session", "quillmere test")); }, false, EINVAL},
      {"desktop with empty xdisplay", [&] { return fmt(with("xdisplay", "")); }, false, EPERM},
      {"desktop with empty xauthority", [&] { return fmt(with("xauthority", "")); }, false, EPERM},
      {"xdisplay :0.", [&] { return fmt(with("xdisplay", ":0.")); }, false, EPERM},
      {"xdisplay :1.0", [&] { return fmt(with("xdisplay", ":1.0")); }, true, 0},
      {"display wayland-0a", [&] { return fmt(with("display", "wayland-0a")); }, false, EPERM},
      {"a group missing", [&] { return fmt(with("groups", "1001,2001")); }, false, EPERM},
      {"a group extra", [&] { return fmt(with("groups", "1001,2001,2002,2003")); }, false, EPERM},
      {"a group twice", [&] { return fmt(with("groups", "1001,2001,2002,2002")); }, false, EPERM},
      {"groups reordered", [&] { return fmt(with("groups", "2002,1001,2001")); }, true, 0},
      {"another home", [&] { return fmt(with("home", "/home/other")); }, false, EPERM},
      {"a user that does not match the uid", [&] { return fmt(with("user", "quillmere")); }, false, EPERM},
      {"runtime of another uid", [&] { return fmt(with("runtime", "/run/user/1002")); }, false, EPERM},
      {"uid 0", [&] { return fmt(with("uid", "0")); }, false, EINVAL},
      {"a signed uid", [&] { return fmt(with("uid", "+1001")); }, false, EINVAL},
      {"role admin", [&] { return fmt(with("role", "admin")); }, false, EINVAL},
      {"no final newline",
       [&] {
         auto text = fmt(session.session_values());
         text.pop_back();
         return text;
       },
       true, 0},
      {"carriage returns", [&] { return fmt(with("xdisplay", ":0\r")); }, true, 0},
      {"an empty line", [&] { return fmt(session.session_values()) + "\n"; }, false, EINVAL},
      {"8193 bytes", [&] { return fmt(with("xauthority", "/run/user/1001/" + std::string(8193 - fmt(session.session_values()).size() + 10, 'x'))); }, false, EPERM},
    };
    for (const auto &c : cases) {
      const auto text = c.text();
      session.write_session(text);
      broker_session s;
      errno = 0;
      EXPECT_EQ(load(s), c.accepted) << c.name;
      if (!c.accepted) {
        EXPECT_EQ(errno, c.error) << c.name;
      }
    }
  }

  TEST_F(session_snapshot, the_greeter_may_go_without_x) {
    auto values = session.session_values();
    for (auto &[k, v] : values) {
      if (k == "role") {
        v = "greeter";
      } else if (k == "xdisplay" || k == "xauthority") {
        v.clear();
      }
    }
    session.write_session(fixture_t::format_values(values));
    broker_session s;
    EXPECT_TRUE(load(s));
    EXPECT_TRUE(session_broker::is_greeter(s));
  }

  TEST_F(session_snapshot, only_a_root_owned_0640_regular_file_is_trusted) {
    const auto text = fixture_t::format_values(session.session_values());
    struct case_t {
      const char *name;
      std::function<void()> write;
    } cases[] = {
      {"mode 0644", [&] { fixture_t::write_file(fixture_t::state_file, text, 0644, 0, fixture_t::service_gid); }},
      {"owned by quillmere",
       [&] { fixture_t::write_file(fixture_t::state_file, text, 0640, fixture_t::service_uid, fixture_t::service_gid); }},
      {"group root", [&] { fixture_t::write_file(fixture_t::state_file, text, 0640, 0, 0); }},
      {"a symbolic link to a correct file",
       [&] {
         fixture_t::write_file("/run/quillmere/real.env", text, 0640, 0, fixture_t::service_gid);
         ::unlink(fixture_t::state_file);
         ::symlink("/run/quillmere/real.env", fixture_t::state_file);
       }},
    };
    for (const auto &c : cases) {
      ::unlink(fixture_t::state_file);
      c.write();
      broker_session s;
      errno = 0;
      EXPECT_FALSE(load(s)) << c.name;
      EXPECT_EQ(errno, EPERM) << c.name;
    }
  }

  TEST_F(session_snapshot, comparison_sees_every_field) {
    broker_session a, b;
    ASSERT_TRUE(load(a));
    ASSERT_TRUE(load(b));
    EXPECT_TRUE(session_broker::same_session(a, b));
    session.write_session(fixture_t::format_values(with("groups", "2002,2001,1001")));
    ASSERT_TRUE(load(b));
    EXPECT_TRUE(session_broker::same_session(a, b));
    session.write_session(fixture_t::format_values(with("session", "quillmere-test.2")));
    ASSERT_TRUE(load(b));
    EXPECT_FALSE(session_broker::same_session(a, b));
  }

}  // namespace
