// Host records of the auxiliary state file and the one-time migration of the
// web console's records, on real files. The migration runs once per process,
// so its tests run it in a fresh child process and check there.
#include "foundation/host_records.h"

#include "config/records/config.h"
#include "log_capture.h"
#include "statefile_support.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

using namespace statefile_test;
using statefile::tree_t;
using json = nlohmann::json;

namespace {
  class HostRecords: public state_dir_t {
  protected:
    // The scale entries of the auxiliary file, in order.
    std::vector<std::pair<std::string, std::string>> saved_scales() const {
      std::vector<std::pair<std::string, std::string>> out;
      const tree_t tree = tree_from(read_text(auxiliary));
      for (const auto &[key, entry] : tree.get_child("root.virtual_display_scales")) {
        out.emplace_back(entry.get<std::string>("identity"), entry.get<std::string>("scale"));
      }
      return out;
    }
  };

  // Failures collected inside a child process.
  struct checks_t {
    std::string failures;

    void expect(bool ok, const std::string &what) {
      if (!ok) {
        failures += what + "\n";
      }
    }
  };

  // Runs the body in a new process image (with its own, unused once flag);
  // the child reports what failed on standard error.
  template<class Body>
  void run_in_fresh_process(const fs::path &dir, Body body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
      {
        checks_t checks;
        body(checks);
        std::error_code ec;
        fs::remove_all(dir, ec);
        std::cerr << checks.failures << std::flush;
        std::_Exit(checks.failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  }

  std::string primary_with_tokens(const std::string &cert) {
    return json {{"root",
                  {{"uniqueid", host_uuid},
                   {"named_devices", json::array({json {{"uuid", uuid_n(1)}, {"cert", cert}, {"name", "dev"}}})},
                   {"api_tokens", json::array({json {{"hash", "api-primary"}}})},
                   {"session_tokens", json::array({json {{"hash", "session-primary"}, {"expires_at", "9"}}})},
                   {"last_notified_version", "1.2.3"}}}}
      .dump(4);
  }

}  // namespace

TEST_F(HostRecords, MigrationMovesTokenRecordsToTheAuxiliaryFile) {
  const std::string cert = make_cert_pem("client");
  write_text(primary, primary_with_tokens(cert));
  run_in_fresh_process(dir, [&](checks_t &c) {
    statefile::migrate_auxiliary_state_once();
    const tree_t aux = tree_from(read_text(auxiliary));
    c.expect(aux.get<std::string>("root.api_tokens..hash", "") == "api-primary", "api tokens moved");
    c.expect(aux.get<std::string>("root.session_tokens..hash", "") == "session-primary", "session tokens moved");
    c.expect(aux.get<std::string>("root.last_notified_version", "") == "1.2.3", "version moved");
    c.expect(tree_from(read_text(auxiliary + ".bak")) == aux, "auxiliary backup written");
    const json doc = json::parse(read_text(primary));
    const json &root = doc["root"];
    c.expect(!root.contains("api_tokens") && !root.contains("session_tokens") &&
               !root.contains("last_notified_version"),
             "records dropped from the primary file");
    c.expect(root["uniqueid"] == host_uuid && root["named_devices"].size() == 1, "paired clients kept");
    c.expect(json::parse(read_text(primary + ".bak")) == doc, "primary backup refreshed");
  });
}

TEST_F(HostRecords, MigrationKeepsEntriesAlreadyInTheAuxiliaryFile) {
  const std::string cert = make_cert_pem("client");
  write_text(primary, primary_with_tokens(cert));
  const std::string aux_text = R"({"root":{"api_tokens":[{"hash":"api-aux"}],"last_notified_version":"9"}})";
  write_text(auxiliary, aux_text);
  run_in_fresh_process(dir, [&](checks_t &c) {
    statefile::migrate_auxiliary_state_once();
    const tree_t aux = tree_from(read_text(auxiliary));
    c.expect(aux.get_child("root.api_tokens").size() == 1, "api tokens not merged");
    c.expect(aux.get<std::string>("root.api_tokens..hash", "") == "api-aux", "auxiliary api tokens win");
    c.expect(aux.get<std::string>("root.last_notified_version", "") == "9", "auxiliary version wins");
    c.expect(aux.get<std::string>("root.session_tokens..hash", "") == "session-primary", "session tokens moved");
    const json root = json::parse(read_text(primary))["root"];
    c.expect(!root.contains("api_tokens") && !root.contains("last_notified_version"), "primary copies dropped");
  });
}

TEST_F(HostRecords, MigrationKeepsTokensInPrimaryWhenTheAuxiliaryWriteFails) {
  const std::string cert = make_cert_pem("client");
  const std::string original = primary_with_tokens(cert);
  write_text(primary, original);
  // A regular file where the auxiliary file's folder should be: the load
  // sees no file, the write cannot create it.
  write_text(dir / "not-a-folder", "");
  const std::string unreachable = (dir / "not-a-folder" / "kestrabel_state.json").string();
  set_paths(primary, unreachable, credentials);
  run_in_fresh_process(dir, [&](checks_t &c) {
    {
      test_support::log_capture_t logs {0, "migration-log"};
      statefile::migrate_auxiliary_state_once();
      c.expect(logged(logs, "Error: statefile: failed to write " + unreachable + ": atomic JSON write failed"),
               "auxiliary failure logged");
      c.expect(!logged(logs, "statefile: failed to write " + primary), "primary not attempted");
    }
    c.expect(read_text(primary) == original, "primary file untouched, tokens kept");
    c.expect(!fs::exists(primary + ".bak"), "primary backup not rewritten");
  });
}

TEST_F(HostRecords, MigrationKeepsTokensInPrimaryWhenTheAuxiliaryRefusesThem) {
  const std::string cert = make_cert_pem("client");
  json doc = json::parse(primary_with_tokens(cert));
  doc["root"]["api_tokens"][0].erase("hash");  // not a valid token record
  const std::string original = doc.dump(4);
  write_text(primary, original);
  run_in_fresh_process(dir, [&](checks_t &c) {
    {
      test_support::log_capture_t logs {0, "migration-log"};
      statefile::migrate_auxiliary_state_once();
      c.expect(logged(logs, "Error: statefile: failed to write " + auxiliary + ": refusing to write invalid auxiliary state"),
               "refusal logged");
    }
    c.expect(read_text(primary) == original, "primary file untouched");
    c.expect(!fs::exists(auxiliary), "nothing written to the auxiliary file");
  });
}

TEST_F(HostRecords, MigrationLeavesOneFileUnderTwoNamesAlone) {
  const std::string cert = make_cert_pem("client");
  const std::string original = primary_with_tokens(cert);
  write_text(primary, original);
  const std::vector<std::string> same_file {"", primary, (dir / "." / "marrowby_state.json").string()};
  for (const auto &name : same_file) {
    set_paths(primary, name, credentials);
    run_in_fresh_process(dir, [&](checks_t &c) {
      statefile::migrate_auxiliary_state_once();
      c.expect(read_text(primary) == original, "tokens stay in the one file (auxiliary '" + name + "')");
    });
  }
}

TEST_F(HostRecords, MigrationStopsOnUnavailablePrimaryAndRunsOnce) {
  write_text(primary, "{damaged");
  const std::string cert = make_cert_pem("client");
  run_in_fresh_process(dir, [&](checks_t &c) {
    statefile::migrate_auxiliary_state_once();
    c.expect(read_text(primary) == "{damaged", "damaged primary left alone");
    c.expect(!fs::exists(auxiliary), "auxiliary not created");
    // Repaired later in the same run: not migrated again.
    write_text(primary, primary_with_tokens(cert));
    statefile::migrate_auxiliary_state_once();
    statefile::save_virtual_display_scale("client:1", 1.5);
    c.expect(json::parse(read_text(primary))["root"].contains("api_tokens"), "second call is a no-op");
  });
}

TEST_F(HostRecords, ScaleRangeEdges) {
  test_support::log_capture_t logs {0, "scale-log"};
  for (const double ignored : {0.24, 5.01, std::numeric_limits<double>::infinity(), std::nan("")}) {
    statefile::save_virtual_display_scale("display", ignored);
  }
  statefile::save_virtual_display_scale("", 1.0);
  EXPECT_FALSE(fs::exists(auxiliary));
  EXPECT_FALSE(logged(logs, "statefile:"));

  statefile::save_virtual_display_scale("low", 0.25);
  statefile::save_virtual_display_scale("high", 5);
  EXPECT_EQ(statefile::load_virtual_display_scale("low"), 0.25);
  EXPECT_EQ(statefile::load_virtual_display_scale("high"), 5.0);
  EXPECT_EQ(statefile::load_virtual_display_scale("other"), std::nullopt);
  EXPECT_EQ(statefile::load_virtual_display_scale(""), std::nullopt);
}

TEST_F(HostRecords, ScalesKeepTheMostRecent32) {
  for (int i = 0; i < 33; ++i) {
    statefile::save_virtual_display_scale("id" + std::to_string(i), 1.0 + i / 100.0);
  }
  auto scales = saved_scales();
  ASSERT_EQ(scales.size(), 32u);
  EXPECT_EQ(scales.front().first, "id1");
  EXPECT_EQ(statefile::load_virtual_display_scale("id0"), std::nullopt);

  statefile::save_virtual_display_scale("id5", 1.5);
  scales = saved_scales();
  ASSERT_EQ(scales.size(), 32u);
  EXPECT_EQ(scales.back(), (std::pair<std::string, std::string> {"id5", "1.5"}));
  EXPECT_EQ(std::count_if(scales.begin(), scales.end(), [](const auto &s) { return s.first == "id5"; }), 1);

  statefile::save_virtual_display_scale("tenth", 1.1);
  EXPECT_EQ(saved_scales().back().second, "1.1000000000000001");
  EXPECT_EQ(statefile::load_virtual_display_scale("tenth"), 1.1);
}

TEST_F(HostRecords, StoredScalesAreCheckedOnLoadAndSave) {
  write_text(auxiliary, R"({"root":{"virtual_display_scales":[
    {"identity":"text","scale":"abc"},
    {"identity":"big","scale":7},
    {"identity":"spaced","scale":" 1.25 "},
    {"scale":"2"},
    {"identity":"dup","scale":"1.5"},
    {"identity":"dup","scale":"2.5"}]}})");
  EXPECT_EQ(statefile::load_virtual_display_scale("text"), std::nullopt);
  EXPECT_EQ(statefile::load_virtual_display_scale("big"), std::nullopt);
  EXPECT_EQ(statefile::load_virtual_display_scale("spaced"), 1.25);
  EXPECT_EQ(statefile::load_virtual_display_scale("dup"), 1.5);

  // Saving drops the entries that would not load.
  statefile::save_virtual_display_scale("new", 2);
  const auto scales = saved_scales();
  std::vector<std::string> ids;
  for (const auto &s : scales) {
    ids.push_back(s.first);
  }
  EXPECT_EQ(ids, (std::vector<std::string> {"spaced", "dup", "dup", "new"}));
}

TEST_F(HostRecords, ScalesInThePrimaryFileWhenNoAuxiliaryIsSet) {
  test_support::log_capture_t logs {0, "scale-log"};
  set_paths(primary, "", credentials);
  statefile::save_virtual_display_scale("display", 2.5);
  EXPECT_EQ(statefile::load_virtual_display_scale("display"), 2.5);
  EXPECT_EQ(json::parse(read_text(primary))["root"]["virtual_display_scales"][0]["scale"], "2.5");
  EXPECT_FALSE(fs::exists(auxiliary));

  write_text(primary, "{broken");
  EXPECT_EQ(statefile::load_virtual_display_scale("display"), std::nullopt);
  EXPECT_TRUE(logged(logs, "Warning: statefile: failed to read " + primary + ": "));

  // Neither path: nothing at all.
  const auto files_before = names_starting("");
  set_paths("", "", "");
  statefile::save_virtual_display_scale("display", 2.5);
  statefile::save_app_id_aliases({{"a", {"1", "", {}}}});
  EXPECT_EQ(statefile::load_virtual_display_scale("display"), std::nullopt);
  statefile::save_snapshot_exclude_devices();
  EXPECT_TRUE(logged(logs, "Warning: statefile: cannot save snapshot exclusions - kestrabel state path is empty"));
  EXPECT_EQ(names_starting(""), files_before);
}

TEST_F(HostRecords, WriteFailuresAreLogged) {
  test_support::log_capture_t logs {0, "records-log"};
  write_text(dir / "not-a-folder", "");
  const std::string unreachable = (dir / "not-a-folder" / "kestrabel_state.json").string();
  set_paths(primary, unreachable, credentials);
  statefile::save_virtual_display_scale("display", 1.0);
  EXPECT_TRUE(logged(logs, "Error: statefile: failed to persist virtual display scale: atomic JSON write failed"));
  config::video.dd.dd_snapshot_exclude_devices = {"a"};
  statefile::save_snapshot_exclude_devices();
  EXPECT_TRUE(logged(logs, "Error: statefile: failed to write " + unreachable + ": atomic JSON write failed"));
  statefile::save_app_id_aliases({{"a", {"1", "", {}}}});
  EXPECT_TRUE(logged(logs, "Warning: Failed to persist app ID aliases: atomic JSON write failed"));
}

TEST_F(HostRecords, SnapshotExclusions) {
  test_support::log_capture_t logs {0, "exclusions-log"};
  config::video.dd.dd_snapshot_exclude_devices = {"DEV-A", "", "DEV-B"};
  statefile::save_snapshot_exclude_devices();
  const tree_t tree = tree_from(read_text(auxiliary));
  std::vector<std::string> saved;
  for (const auto &[key, value] : tree.get_child("root.snapshot_exclude_devices")) {
    saved.push_back(value.data());
  }
  EXPECT_EQ(saved, (std::vector<std::string> {"DEV-A", "DEV-B"}));
  EXPECT_TRUE(logged(logs, "Info: statefile: persisted 3 snapshot exclusion device(s) to kestrabel state"));

  config::video.dd.dd_snapshot_exclude_devices.clear();
  statefile::save_snapshot_exclude_devices();
  EXPECT_EQ(json::parse(read_text(auxiliary))["root"]["snapshot_exclude_devices"], "");

  // An auxiliary file that is unavailable is not overwritten.
  write_text(auxiliary, "{damaged");
  fs::remove(auxiliary + ".bak");
  config::video.dd.dd_snapshot_exclude_devices = {"DEV-C"};
  statefile::save_snapshot_exclude_devices();
  EXPECT_EQ(read_text(auxiliary), "{damaged");
}

TEST_F(HostRecords, AppIdAliases) {
  test_support::log_capture_t logs {0, "aliases-log"};
  write_text(auxiliary, R"({"root":{"api_tokens":[{"hash":"h"}]}})");
  statefile::app_id_alias_map_t aliases;
  aliases["uuid-a"] = {"100", "", {"", "100", "200", "300"}};
  aliases["uuid-b"] = {"", "sha256:x", {"5"}};
  aliases[""] = {"7", "", {}};
  statefile::save_app_id_aliases(aliases);

  const json root = json::parse(read_text(auxiliary))["root"];
  EXPECT_EQ(root["api_tokens"][0]["hash"], "h") << "other records kept";
  const json &saved = root["app_id_aliases"];
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved["uuid-a"]["current_id"], "100");
  EXPECT_EQ(saved["uuid-a"]["cover_fingerprint"], "");
  EXPECT_EQ(saved["uuid-a"]["aliases"], (json::array({"200", "300"})));

  write_text(auxiliary, "{damaged");
  fs::remove(auxiliary + ".bak");
  statefile::save_app_id_aliases(aliases);
  EXPECT_TRUE(logged(logs, "Warning: Unable to update state file with app ID aliases."));
  EXPECT_EQ(read_text(auxiliary), "{damaged");
}

TEST_F(HostRecords, ConcurrentSavesLoseNothing) {
  constexpr int threads = 4;
  constexpr int per_thread = 6;
  std::vector<std::thread> savers;
  for (int t = 0; t < threads; ++t) {
    savers.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        statefile::save_virtual_display_scale("t" + std::to_string(t) + "-" + std::to_string(i), 1.0 + t);
      }
    });
  }
  for (auto &saver : savers) {
    saver.join();
  }
  EXPECT_EQ(saved_scales().size(), static_cast<std::size_t>(threads * per_thread));
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < per_thread; ++i) {
      EXPECT_EQ(statefile::load_virtual_display_scale("t" + std::to_string(t) + "-" + std::to_string(i)), 1.0 + t);
    }
  }
}

TEST_F(HostRecords, PathsAreTakenOnlyAfterAConfigurationChangeCompletes) {
  using namespace std::chrono_literals;
  const fs::path moved = dir / "moved" / "kestrabel_state.json";
  std::unique_lock reload {config::config_lock};
  std::thread saver([] {
    statefile::save_virtual_display_scale("display", 2.0);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(auxiliary)) << "nothing is written while the configuration is being replaced";
  config::nvhttp.kestrabel_file_state = moved.string();
  reload.unlock();
  saver.join();
  EXPECT_FALSE(fs::exists(auxiliary));
  EXPECT_EQ(tree_from(read_text(moved)).get<std::string>("root.virtual_display_scales..identity"), "display");
}
