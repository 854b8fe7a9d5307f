// JSON-valued options: command lists, device-id lists and the display-mode
// remapping table, valid and malformed.
#include "config/json_options.h"
#include "config/option_parsers.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

namespace {

  using ids_t = std::vector<std::string>;

  TEST(read_prep_cmd_list, values) {
    using list_t = std::vector<config::prep_cmd_t>;
    struct case_t {
      const char *what;
      std::string value;
      list_t expected;
    };
    const case_t cases[] {
      {"one full entry", R"([{"do":"a","undo":"b","elevated":true}])", {{"a", "b", true}}},
      {"elevated as text yes", R"([{"do":"a","undo":"b","elevated":"yes"}])", {{"a", "b", false}}},
      {"elevated as 1 and text true",
       R"([{"do":"x","elevated":1},{"undo":"y","elevated":"true"},{"elevated":" 0 "}])",
       {{"x", "", true}, {"", "y", true}, {"", "", false}}},
      {"empty array", "[]", {}},
      {"single object: one empty record per member", R"({"do":"a","undo":"b"})", {{"", "", false}, {"", "", false}}},
      {"scalar entries", R"(["cmd", 5])", {{"", "", false}, {"", "", false}}},
      {"order kept", R"([{"do":"1"},{"do":"2"},{"do":"3"}])", {{"1", "", false}, {"2", "", false}, {"3", "", false}}},
    };
    for (const auto &c : cases) {
      config::vars_t vars {{"global_prep_cmd", c.value}};
      list_t list;
      config::read_prep_cmd_list(vars, "global_prep_cmd", list);
      EXPECT_EQ(list, c.expected) << c.what;
      EXPECT_TRUE(vars.empty()) << c.what;
    }

    // Entries are appended to what the list already holds.
    config::vars_t vars {{"global_state_cmd", R"([{"do":"new"}])"}};
    list_t list {{"old", "", false}};
    config::read_prep_cmd_list(vars, "global_state_cmd", list);
    EXPECT_EQ(list, (list_t {{"old", "", false}, {"new", "", false}}));

    // Absent or empty: nothing changes.
    vars = {{"global_state_cmd", ""}};
    config::read_prep_cmd_list(vars, "global_state_cmd", list);
    config::read_prep_cmd_list(vars, "global_state_cmd", list);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_TRUE(vars.empty());
  }

  // Malformed JSON is not used: the list stays as it was, with one line for
  // `main` to log, and the configuration's other options still apply.
  TEST(read_prep_cmd_list, malformed_json_changes_nothing_and_is_reported) {
    for (const char *value : {R"([{"do":"a"})", "[{do: a}]", "not json", R"([] , "x")", "[1,]"}) {
      config::refused_path_options.clear();
      config::vars_t vars {{"global_prep_cmd", value}};
      std::vector<config::prep_cmd_t> list {{"keep", "", false}};
      EXPECT_NO_THROW(config::read_prep_cmd_list(vars, "global_prep_cmd", list)) << value;
      EXPECT_EQ(list.size(), 1u) << value;
      EXPECT_TRUE(vars.empty()) << "the option is consumed all the same";
      ASSERT_EQ(config::refused_path_options.size(), 1u) << value;
      EXPECT_TRUE(config::refused_path_options.front().starts_with("Option global_prep_cmd is not used: it must be JSON"));
    }
    config::refused_path_options.clear();
  }

  TEST(read_server_cmd_list, values) {
    using list_t = std::vector<config::server_cmd_t>;
    config::vars_t vars {{"server_cmd", R"([{"name":"Sleep","cmd":"systemctl suspend","elevated":false},{"name":"Lock","cmd":"loginctl lock-session"}])"}};
    list_t list;
    config::read_server_cmd_list(vars, "server_cmd", list);
    EXPECT_EQ(list, (list_t {{"Sleep", "systemctl suspend", false}, {"Lock", "loginctl lock-session", false}}));
    EXPECT_TRUE(vars.empty());

    vars = {{"server_cmd", "[{"}};
    config::refused_path_options.clear();
    EXPECT_NO_THROW(config::read_server_cmd_list(vars, "server_cmd", list));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(config::refused_path_options.size(), 1u);
    config::refused_path_options.clear();
  }

  TEST(parse_device_id_list, values) {
    struct case_t {
      const char *what;
      std::string text;
      ids_t expected;
    };
    const case_t cases[] {
      {"empty", "", {}},
      {"array of strings", R"(["Virtual-1", "Virtual-2"])", {"Virtual-1", "Virtual-2"}},
      {"strings are trimmed and unquoted", R"([" DP-1 ", "\"HDMI-A-1\"", "  ", ""])", {"DP-1", "HDMI-A-1"}},
      {"devices of objects", R"({"devices":[{"device_id":"a"},{"id":"b"},{"device_id":5,"id":"c"},{"other":"d"},7]})", {"a", "b", "c"}},
      {"exclude_devices wins", R"({"exclude_devices":["x"],"devices":["y"]})", {"x"}},
      {"object without the members", R"({"other":["x"]})", {}},
      {"devices not an array", R"({"devices":"x"})", {}},
      {"string", R"("DP-1")", {}},
      {"number", "5", {}},
      {"not JSON: comma split", "DP-1, HDMI-A-1", {"DP-1", "HDMI-A-1"}},
      {"not JSON: quoted piece", "\"DP-1\",HDMI-A-1", {"DP-1", "HDMI-A-1"}},
      {"not JSON: brackets kept", "[DP-1, HDMI-A-1]", {"[DP-1", "HDMI-A-1]"}},
      {"not JSON: empty piece dropped", "a,,b,", {"a", "b"}},
      {"comments are not JSON", "[\"a\"] // c", {"[\"a\"] // c"}},
      {"trailing data is not JSON", "[\"a\"] x", {"[\"a\"] x"}},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(config::parse_device_id_list(c.text), c.expected) << c.what;
    }
  }

  TEST(read_device_id_list, replaces_the_list) {
    config::vars_t vars {{"virtual_display_outputs", R"(["a"])"}};
    ids_t list {"old1", "old2"};
    config::read_device_id_list(vars, "virtual_display_outputs", list);
    EXPECT_EQ(list, ids_t {"a"});
    EXPECT_TRUE(vars.empty());

    vars = {{"virtual_display_outputs", ""}};
    config::read_device_id_list(vars, "virtual_display_outputs", list);
    config::read_device_id_list(vars, "virtual_display_outputs", list);
    EXPECT_EQ(list, ids_t {"a"});
    EXPECT_TRUE(vars.empty());

    // JSON of an unexpected shape empties the list.
    vars = {{"dd_snapshot_exclude_devices", "{}"}};
    config::read_device_id_list(vars, "dd_snapshot_exclude_devices", list);
    EXPECT_TRUE(list.empty());
  }

  TEST(add_device_id, cleaning) {
    ids_t list;
    config::add_device_id(list, "  \"quoted\"  ");
    config::add_device_id(list, "\"");
    config::add_device_id(list, "\"\"");
    config::add_device_id(list, " \t\n");
    config::add_device_id(list, "\"\"x\"\"");
    EXPECT_EQ(list, (ids_t {"quoted", "\"", "\"x\""}));
  }

  TEST(parse_mode_remapping, values) {
    using entry_t = config::video_t::dd_t::mode_remapping_entry_t;
    auto empty = config::parse_mode_remapping(R"({"mixed":[],"resolution_only":[],"refresh_rate_only":[]})");
    EXPECT_TRUE(empty.mixed.empty());
    EXPECT_TRUE(empty.resolution_only.empty());
    EXPECT_TRUE(empty.refresh_rate_only.empty());

    auto full = config::parse_mode_remapping(R"({
      "mixed": [
        {"requested_resolution": "1920x1080", "requested_fps": "60", "final_resolution": "2560x1440", "final_refresh_rate": "119.88"},
        {"requested_resolution": "1280x720"}
      ],
      "resolution_only": [{"requested_resolution": "800x600", "final_resolution": "1024x768"}],
      "refresh_rate_only": [{"requested_fps": 30, "final_refresh_rate": 60}]
    })");
    EXPECT_EQ(full.mixed, (std::vector<entry_t> {{"1920x1080", "60", "2560x1440", "119.88"}, {"1280x720", "", "", ""}}));
    EXPECT_EQ(full.resolution_only, (std::vector<entry_t> {{"800x600", "", "1024x768", ""}}));
    EXPECT_EQ(full.refresh_rate_only, (std::vector<entry_t> {{"", "30", "", "60"}}));
  }

  TEST(parse_mode_remapping, errors) {
    for (const char *text : {
           R"({"mixed":[]})",
           R"({"mixed":[],"resolution_only":[]})",
           R"({"mixed":[],"resolution_only":[],)",
           "[]",
           "nonsense",
         }) {
      EXPECT_ANY_THROW(config::parse_mode_remapping(text)) << text;
    }
  }

  TEST(read_mode_remapping_entries, appends) {
    boost::property_tree::ptree list;
    boost::property_tree::ptree item;
    item.put("requested_resolution", "640x480");
    list.push_back({"", item});
    list.push_back({"", boost::property_tree::ptree {}});
    std::vector<config::video_t::dd_t::mode_remapping_entry_t> out {{"a", "b", "c", "d"}};
    config::read_mode_remapping_entries(list, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].requested_resolution, "640x480");
    EXPECT_EQ(out[2].final_refresh_rate, "");
  }

}  // namespace
