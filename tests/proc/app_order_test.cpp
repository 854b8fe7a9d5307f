// The order of the application list: a list its user ordered is written as
// it stands, one nobody ordered is sorted by name; a new entry is placed at
// the position asked for, and that placing counts as the user's order.
#include "proc/proc.h"

#include <gtest/gtest.h>

#include "proc_fixture.h"

namespace {

  using nlohmann::json;
  using proc_test::app_dir_t;
  using proc_test::manager_names;

  json entry(const std::string &name) {
    return {{"name", name}, {"uuid", "uuid-" + name}};
  }

  json list_of(const std::vector<std::string> &names) {
    json apps = json::array();
    for (const auto &name : names) {
      apps.push_back(entry(name));
    }
    return apps;
  }

  std::vector<std::string> names_of(const json &apps) {
    std::vector<std::string> names;
    for (const auto &e : apps) {
      names.push_back(e.value("name", std::string {"<none>"}));
    }
    return names;
  }

  TEST(AppOrder, WrittenAsOrderedOrSortedWhenNeverOrdered) {
    const struct {
      const char *what;
      json marker;  // the document's "user-ordered" member; null: absent
      std::vector<std::string> written;
    } cases[] {
      {"a list nobody ordered (an older file) is sorted", nullptr, {"Alpha", "Mid", "Zeta"}},
      {"an ordered list keeps its order", true, {"Zeta", "Alpha", "Mid"}},
      {"a marker that is false is no order", false, {"Alpha", "Mid", "Zeta"}},
      {"a marker that is no boolean is no order", "yes", {"Alpha", "Mid", "Zeta"}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      app_dir_t dir {"proc-order"};
      dir.load(json::array({entry("Old")}));
      json document {{"version", 2}, {"apps", list_of({"Zeta", "Alpha", "Mid"})}};
      if (!c.marker.is_null()) {
        document[proc::user_order_key] = c.marker;
      }
      ASSERT_TRUE(proc::refresh_client_apps_cache(document));
      const auto stored = json::parse(dir.apps_file());
      EXPECT_EQ(names_of(stored["apps"]), c.written);
      // The marker is kept as it was: the next save decides the same way.
      EXPECT_EQ(stored.contains(proc::user_order_key), !c.marker.is_null());
      EXPECT_EQ(manager_names(), c.written) << "the manager (and so the clients' list) follows the file";
    }
  }

  TEST(AppOrder, PlacingAnEntry) {
    const struct {
      const char *what;
      std::string uuid;
      int index;
      std::vector<std::string> after;
      bool ordered;
    } cases[] {
      {"to the front", "uuid-New", 0, {"New", "A", "B", "C"}, true},
      {"into the middle", "uuid-New", 2, {"A", "B", "New", "C"}, true},
      {"to the last position, which it already has", "uuid-New", 3, {"A", "B", "C", "New"}, true},
      {"an index past the end leaves it at the end", "uuid-New", 4, {"A", "B", "C", "New"}, false},
      {"no index (-1) leaves it at the end", "uuid-New", -1, {"A", "B", "C", "New"}, false},
      {"an unknown uuid moves nothing", "uuid-Other", 0, {"A", "B", "C", "New"}, false},
      {"an empty uuid moves nothing", "", 0, {"A", "B", "C", "New"}, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      json document {{"version", 2}, {"apps", list_of({"A", "B", "C", "New"})}};
      proc::place_app_entry(document, c.uuid, c.index);
      EXPECT_EQ(names_of(document["apps"]), c.after);
      EXPECT_EQ(proc::user_ordered(document), c.ordered);
    }
  }

  TEST(AppOrder, PlacingInADocumentWithoutAList) {
    for (json document : {json::object(), json {{"apps", "not a list"}}, json::array()}) {
      const auto before = document;
      proc::place_app_entry(document, "uuid-A", 0);
      EXPECT_EQ(document, before);
      EXPECT_FALSE(proc::user_ordered(document));
    }
  }

}  // namespace
