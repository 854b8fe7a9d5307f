// Application ids: the CRC examples, identity assignment against the alias
// map, reconciliation, and ids kept across restarts through the state file.
#include "proc/app_ids.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "foundation/log_capture.h"
#include "proc_fixture.h"

namespace {

  using nlohmann::json;
  using proc_test::app_dir_t;

  const std::string uuid_a = "AAAAAAAA-2222-4333-8444-555555555555";

  TEST(AppIds, HashOfPartsMatchesTheReferenceValues) {
    EXPECT_EQ(proc::hash_parts_to_id({"abc"}, 0, false), "891568578");
    EXPECT_EQ(proc::hash_parts_to_id({"ab", "c"}, 7, false), "891568578");
    EXPECT_EQ(proc::hash_parts_to_id({"abc"}, 0, true), "2122032900");
    EXPECT_EQ(proc::hash_parts_to_id({"ab"}, 0, false), proc::hash_parts_to_id({"a", "b"}, 3, false));
    auto [indexed, plain] = proc::catalog::crc_app_ids("name", "abc", "ignored", 0);
    EXPECT_EQ(plain, "891568578");
    EXPECT_EQ(indexed, "2122032900");
    EXPECT_EQ(proc::catalog::crc_app_ids("ab", "", "c", 0).second, "891568578");
    EXPECT_EQ(proc::catalog::crc_versioned_app_ids("a", "c", 0).second, proc::hash_parts_to_id({"a\nc"}, 0, false));
  }

  // One parse of a single entry against `aliases`.
  struct assigned_t {
    proc::ctx_t app;
    bool changed = false;
  };

  assigned_t assign(proc::ctx_t app, proc::catalog::app_id_alias_map_t &aliases, std::set<std::string> given = {}) {
    std::set<std::string> seen;
    assigned_t result;
    proc::assign_app_identity(app, app.name, 0, given, aliases, seen, result.changed);
    result.app = std::move(app);
    return result;
  }

  TEST(AppIds, AssignmentKeepsEarlierIdsAsAliases) {
    app_dir_t dir {"proc-assign"};
    proc_test::write_file(dir.dir / "one.png", proc_test::png_bytes);
    proc_test::write_file(dir.dir / "two.png", proc_test::png_bytes + "2");
    const auto plain = proc::hash_parts_to_id({uuid_a}, 0, false);
    auto versioned = [](const std::string &art) {
      return proc::hash_parts_to_id({uuid_a, "\n", art}, 0, false);
    };

    proc::ctx_t app;
    app.uuid = uuid_a;
    app.name = "Game";
    proc::catalog::app_id_alias_map_t aliases;

    // No record: the versioned id at once, the plain uuid hash its alias.
    auto first = assign(app, aliases);
    EXPECT_TRUE(first.changed);
    EXPECT_EQ(first.app.art_version, "default");
    EXPECT_EQ(first.app.id, versioned("default"));
    EXPECT_EQ(first.app.id_aliases, std::vector<std::string> {plain});

    // Unchanged art: same id, nothing to save.
    auto again = assign(app, aliases);
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(again.app.id, first.app.id);

    // New art: a new id; the old one becomes an alias.
    app.image_path = "one.png";
    auto art_one = assign(app, aliases);
    const auto digest_one = proc::image_sha256((dir.dir / "one.png").string()).value();
    EXPECT_TRUE(art_one.changed);
    EXPECT_EQ(art_one.app.art_version, "sha256:" + digest_one);
    EXPECT_EQ(art_one.app.id, versioned("sha256:" + digest_one));
    EXPECT_EQ(std::set<std::string>(art_one.app.id_aliases.begin(), art_one.app.id_aliases.end()),
              (std::set<std::string> {plain, first.app.id}));

    app.image_path = "two.png";
    auto art_two = assign(app, aliases);
    EXPECT_NE(art_two.app.id, art_one.app.id);
    EXPECT_EQ(art_two.app.id_aliases.size(), 3u);

    // Back to the first art: its id again.
    app.image_path = "one.png";
    EXPECT_EQ(assign(app, aliases).app.id, art_one.app.id);

    // An id an earlier entry of the parse holds moves to the indexed form.
    auto taken = assign(app, aliases, {art_one.app.id});
    EXPECT_EQ(taken.app.id, proc::hash_parts_to_id({uuid_a, "\n", "sha256:" + digest_one}, 0, true));
  }

  TEST(AppIds, EntriesWithoutUuidUseNameAndImage) {
    app_dir_t dir {"proc-assign-plain"};
    proc::catalog::app_id_alias_map_t aliases;
    std::set<std::string> given;
    std::set<std::string> seen;
    bool changed = false;
    proc::ctx_t one;
    proc::assign_app_identity(one, "Same", 1, given, aliases, seen, changed);
    proc::ctx_t two;
    proc::assign_app_identity(two, "Same", 2, given, aliases, seen, changed);
    EXPECT_EQ(one.id, proc::hash_parts_to_id({"Same"}, 1, false));
    EXPECT_EQ(two.id, proc::hash_parts_to_id({"Same"}, 2, true));
    EXPECT_TRUE(one.art_version.empty());
    EXPECT_TRUE(one.id_aliases.empty());
    EXPECT_FALSE(changed);
    EXPECT_TRUE(aliases.empty());
    EXPECT_TRUE(seen.empty());
  }

  proc::ctx_t identity(std::string uuid, std::string id, std::vector<std::string> aliases) {
    proc::ctx_t app;
    app.uuid = std::move(uuid);
    app.id = std::move(id);
    app.art_version = "default";
    app.id_aliases = std::move(aliases);
    return app;
  }

  TEST(AppIds, ReconciliationDropsAmbiguousAliases) {
    std::vector<proc::ctx_t> apps {
      identity("U1", "100", {"500", "200", "700", "800", "800", "", "100"}),
      identity("U2", "200", {"700", "600"}),
      identity("", "300", {"200", "200"}),  // no uuid: left as it is
    };
    proc::catalog::app_id_alias_map_t aliases {{"GONE", {"1", "default", {}}}, {"U1", {"100", "default", {"500"}}}};
    bool changed = false;
    proc::reconcile_app_identities(apps, aliases, {"U1", "U2"}, changed);
    EXPECT_TRUE(changed);
    // 200 is U2's id, 700 is listed twice, 800 twice by U1 itself.
    EXPECT_EQ(apps[0].id_aliases, std::vector<std::string> {"500"});
    EXPECT_EQ(apps[1].id_aliases, std::vector<std::string> {"600"});
    EXPECT_EQ(apps[2].id_aliases, (std::vector<std::string> {"200", "200"}));
    ASSERT_EQ(aliases.size(), 2u);
    EXPECT_FALSE(aliases.contains("GONE"));
    EXPECT_EQ(aliases["U1"].current_id, "100");
    EXPECT_EQ(aliases["U1"].aliases, std::set<std::string> {"500"});
    EXPECT_EQ(aliases["U2"].cover_fingerprint, "default");
  }

  TEST(AppIds, ReconciliationOfAConsistentListChangesNothing) {
    std::vector<proc::ctx_t> apps {identity("U1", "100", {"501", "500"}), identity("U2", "200", {})};
    proc::catalog::app_id_alias_map_t aliases;
    bool changed = false;
    proc::reconcile_app_identities(apps, aliases, {"U1", "U2"}, changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(apps[0].id_aliases, (std::vector<std::string> {"501", "500"}));
    EXPECT_EQ(aliases["U1"].aliases, (std::set<std::string> {"500", "501"}));
  }

  TEST(AppIds, AliasesLoadedFromTheStateFile) {
    app_dir_t dir {"proc-alias-load"};
    proc_test::write_file(dir.dir / "aux_state.json", R"({"root": {"app_id_aliases": {
      "U1": {"current_id": "100", "cover_fingerprint": "default", "aliases": [" 5 ", "", "  ", "6"]},
      "U2": {"current_id": "", "aliases": ["7"]},
      "": {"current_id": "9"}}}})");
    auto aliases = proc::load_app_id_aliases();
    ASSERT_EQ(aliases.size(), 1u);
    EXPECT_EQ(aliases["U1"].current_id, "100");
    EXPECT_EQ(aliases["U1"].aliases, (std::set<std::string> {"5", "6"}));
  }

  std::string stored_current_id(const app_dir_t &dir, const std::string &uuid) {
    boost::property_tree::ptree tree;
    boost::property_tree::read_json((dir.dir / "aux_state.json").string(), tree);
    return tree.get<std::string>("root.app_id_aliases." + uuid + ".current_id", "");
  }

  // Ids survive a restart through the state file, and an art change keeps
  // the old id usable as an alias.
  TEST(AppIds, IdsStableAcrossRefreshesAndArtChanges) {
    app_dir_t dir {"proc-alias-parse"};
    proc_test::write_file(dir.dir / "art.png", proc_test::png_bytes);
    dir.load(json::array({{{"uuid", uuid_a}, {"name", "Game"}}}));
    auto first = proc::get_apps().at(0);
    EXPECT_EQ(stored_current_id(dir, uuid_a), first.id);

    dir.load(json::array({{{"uuid", "BBBBBBBB-2222-4333-8444-555555555555"}, {"name", "Other"}}, {{"uuid", uuid_a}, {"name", "Game"}}}));
    EXPECT_EQ(proc::get_apps().at(1).id, first.id);  // reordering keeps the id

    dir.load(json::array({{{"uuid", uuid_a}, {"name", "Game"}, {"image-path", "art.png"}}}));
    auto changed = proc::get_apps().at(0);
    EXPECT_NE(changed.id, first.id);
    ASSERT_TRUE(proc::find_app_by_uuid(first.id, ""));
    EXPECT_EQ(proc::find_app_by_uuid(first.id, "")->uuid, uuid_a);
    EXPECT_EQ(stored_current_id(dir, uuid_a), changed.id);

    // A record of an entry that is gone is removed.
    dir.load(json::array());
    EXPECT_EQ(stored_current_id(dir, uuid_a), "");
  }

}  // namespace
