// A saved path of a state file, the credentials or the application list:
// what may be found there, and what the host writes there before the save
// is taken.
#include <gtest/gtest.h>

#include <functional>
#include <shared_mutex>

#include "config/config.h"
#include "config/hot_reload.h"
#include "confighttp/saved_paths.h"
#include "foundation/statefile.h"
#include "console_fixture.h"
#include "nvhttp/pairing_state.h"

namespace {

  using nlohmann::json;
  using namespace console_test;

  const std::string own_id = "11111111-2222-3333-4444-555555555555";

  json state_of(const std::string &id, const std::string &user) {
    return {{"root", {{"uniqueid", id}, {"named_devices", json::array()}}}, {"username", user}, {"password", "hash"}, {"salt", "salt"}};
  }

  // The cases' steps reach the helpers from outside the test body.
  class saved_paths_test: public testing::Test {
  public:
    void SetUp() override {
      saved_apps_ = config::stream.file_apps;
      saved_packaged_ = config::packaged_apps_path;
      saved_id_ = nvhttp::host_uniqueid;
      saved_taken_ = config::taken_options;
      nvhttp::host_uniqueid = own_id;
      config::stream.file_apps = config_.dir + "/apps.json";
      config::packaged_apps_path = config_.dir + "/no-packaged-list.json";
    }

    // The host's files as a start leaves them; anything else of the folder
    // but its certificate and key removed.
    void reset() const {
      {
        std::unique_lock lock {config::config_lock};
        config::nvhttp.file_state = path("marrowby_state.json");
        config::nvhttp.kestrabel_file_state = path("kestrabel_state.json");
        config::marrowby.credentials_file = config::nvhttp.file_state;
        config::taken_options = {};
      }
      for (const auto &entry : fs::directory_iterator {config_.dir}) {
        if (entry.path().extension() != ".pem") {
          fs::remove_all(entry.path());
        }
      }
      write("marrowby_state.json", state_of(own_id, "admin").dump());
      write("kestrabel_state.json", R"({"root": {"last_notified_version": "2.0.0"}})");
      write("apps.json", R"({"version": 2, "apps": [{"name": "Mine"}]})");
    }

    void TearDown() override {
      std::unique_lock lock {config::config_lock};
      config::nvhttp.file_state = saved_paths_.primary;
      config::nvhttp.kestrabel_file_state = saved_paths_.auxiliary;
      config::marrowby.credentials_file = saved_paths_.credentials;
      config::stream.file_apps = saved_apps_;
      config::packaged_apps_path = saved_packaged_;
      nvhttp::host_uniqueid = saved_id_;
      config::taken_options = saved_taken_;
    }

    std::string path(const std::string &name) const { return config_.dir + "/" + name; }

    // What `carry_saved_paths` does with `saved` when the configuration
    // file's write gives `written`.
    confighttp::saved_paths_result_t save(const config::vars_t &saved, bool written = true) const {
      std::set<std::string> keys;
      for (const auto &[name, value] : saved) {
        keys.insert(name);
      }
      return confighttp::carry_saved_paths(saved, keys, [written] {
        return written;
      });
    }

    void write(const std::string &name, const std::string &text) const { std::ofstream {path(name), std::ios::trunc} << text; }

    // The file as JSON; an empty object when it is none.
    json doc(const std::string &name) const {
      auto parsed = json::parse(slurp(path(name)), nullptr, false);
      return parsed.is_discarded() ? json::object() : parsed;
    }

    // Before config_, which sets the paths of its folder.
    statefile::state_paths_t saved_paths_ = statefile::current_state_paths();
    console_config_t config_ {"saved-paths"};
    std::string saved_apps_;
    std::string saved_packaged_;
    std::string saved_id_;
    config::taken_options_t saved_taken_;
  };

  TEST_F(saved_paths_test, a_new_path_gets_the_current_content_or_is_refused) {
    struct case_t {
      const char *what;
      config::vars_t saved;
      std::function<void(saved_paths_test &)> before;
      const char *refusal;  // a part of the text; empty: taken
      std::function<void(saved_paths_test &)> after;
    };
    const auto nothing = [](saved_paths_test &) {};
    const case_t cases[] {
      {"an older copy of the host's own state is brought up to date (nothing changed since is undone)",
       {{"file_state", path("old.json")}},
       [](saved_paths_test &t) {
         auto old = state_of(own_id, "admin");
         old["root"]["last_notified_version"] = "stale";
         t.write("old.json", old.dump());
       },
       "",
       [](saved_paths_test &t) {
         EXPECT_EQ(t.doc("old.json"), t.doc("marrowby_state.json"));
       }},
      {"an empty file is filled",
       {{"file_state", path("empty.json")}},
       [](saved_paths_test &t) {
         t.write("empty.json", "\n");
       },
       "",
       [](saved_paths_test &t) {
         EXPECT_EQ(t.doc("empty.json")["username"], "admin");
       }},
      {"no state in force: nothing to carry, and a free path would start without the host's identity",
       {{"file_state", path("new.json")}},
       [](saved_paths_test &t) {
         fs::remove(t.path("marrowby_state.json"));
       },
       "does not exist", nothing},
      {"moved there by hand: the file there is the state",
       {{"file_state", path("moved.json")}},
       [](saved_paths_test &t) {
         fs::rename(t.path("marrowby_state.json"), t.path("moved.json"));
       },
       "",
       [](saved_paths_test &t) {
         EXPECT_EQ(t.doc("moved.json")["username"], "admin");
       }},
      {"another host's identity",
       {{"file_state", path("other.json")}},
       [](saved_paths_test &t) {
         t.write("other.json", state_of("AAAAAAAA-2222-3333-4444-555555555555", "them").dump());
       },
       "another host identity",
       [](saved_paths_test &t) {
         EXPECT_EQ(t.doc("other.json")["username"], "them");
       }},
      {"the same file by another name is no move",
       {{"file_state", path("./marrowby_state.json")}, {"file_apps", path("sub/../apps.json")}},
       nothing, "",
       [](saved_paths_test &t) {
         EXPECT_FALSE(fs::exists(t.path("sub")));
       }},
      {"the console's records go into the pairing state file, beside what it holds",
       {{"kestrabel_file_state", path("marrowby_state.json")}},
       nothing, "",
       [](saved_paths_test &t) {
         auto with_records = state_of(own_id, "admin");
         with_records["root"]["last_notified_version"] = "2.0.0";
         EXPECT_EQ(t.doc("marrowby_state.json"), with_records);
       }},
      {"an older file of the console's records is brought up to date",
       {{"kestrabel_file_state", path("console.json")}},
       [](saved_paths_test &t) {
         t.write("console.json", R"({"root": {"last_notified_version": "1.0.0"}})");
       },
       "",
       [](saved_paths_test &t) {
         EXPECT_EQ(t.doc("console.json")["root"]["last_notified_version"], "2.0.0");
       }},
      {"a file of another program with a root of its own",
       {{"kestrabel_file_state", path("other.json")}},
       [](saved_paths_test &t) {
         t.write("other.json", R"({"root": {"window": 1}})");
       },
       "not this host's console state", nothing},
      {"another list at the new path is the user's and stays",
       {{"file_apps", path("other-apps.json")}},
       [](saved_paths_test &t) {
         t.write("other-apps.json", R"({"apps": [{"name": "Theirs"}]})");
       },
       "",
       [](saved_paths_test &t) {
         EXPECT_EQ(t.doc("other-apps.json")["apps"][0]["name"], "Theirs");
       }},
      {"no list in force and none packaged: an empty list",
       {{"file_apps", path("lists/new.json")}},
       [](saved_paths_test &t) {
         fs::remove(t.path("apps.json"));
       },
       "",
       [](saved_paths_test &t) {
         EXPECT_EQ(t.doc("lists/new.json")["apps"], json::array());
       }},
      {"the credentials go to a file of their own, for the owner only, with its backup",
       {{"credentials_file", path("creds.json")}},
       nothing, "",
       [](saved_paths_test &t) {
         const json set {{"username", "admin"}, {"password", "hash"}, {"salt", "salt"}};
         EXPECT_EQ(t.doc("creds.json"), set);
         EXPECT_EQ(t.doc("creds.json.bak"), set);
         EXPECT_EQ(fs::status(t.path("creds.json")).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
       }},
      {"a file with another set of credentials",
       {{"credentials_file", path("creds.json")}},
       [](saved_paths_test &t) {
         t.write("creds.json", R"({"username": "them", "password": "x", "salt": "y"})");
       },
       "holds other console credentials",
       [](saved_paths_test &t) {
         EXPECT_EQ(t.doc("creds.json")["username"], "them");
       }},
      {"a file of another program",
       {{"credentials_file", path("creds.json")}},
       [](saved_paths_test &t) {
         t.write("creds.json", R"({"window": 1})");
       },
       "not the console's credentials", nothing},
      {"the console's state file cannot hold them",
       {{"credentials_file", path("kestrabel_state.json")}},
       nothing, "is the console's state file",
       [](saved_paths_test &t) {
         EXPECT_FALSE(t.doc("kestrabel_state.json").contains("username"));
       }},
      {"credentials of their own come back into the pairing state file in place of an older set",
       {{"credentials_file", path("marrowby_state.json")}},
       [](saved_paths_test &t) {
         t.write("creds.json", R"({"username": "admin", "password": "newer", "salt": "s2"})");
         std::unique_lock lock {config::config_lock};
         config::marrowby.credentials_file = t.path("creds.json");
       },
       "",
       [](saved_paths_test &t) {
         auto state = state_of(own_id, "admin");
         state["password"] = "newer";
         state["salt"] = "s2";
         EXPECT_EQ(t.doc("marrowby_state.json"), state);
       }},
      {"a refused option leaves the others unwritten",
       {{"file_state", path("fresh.json")}, {"file_apps", path("state-as-list.json")}},
       [](saved_paths_test &t) {
         t.write("state-as-list.json", R"({"root": {}})");
       },
       "Option 'file_apps': ",
       [](saved_paths_test &t) {
         EXPECT_FALSE(fs::exists(t.path("fresh.json")));
       }},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      reset();
      c.before(*this);
      std::set<std::string> keys;
      for (const auto &[name, value] : c.saved) {
        keys.insert(name);
      }
      const auto result = confighttp::carry_saved_paths(c.saved, keys, [] {
        return true;
      });
      if (std::string_view {c.refusal}.empty()) {
        EXPECT_EQ(result.outcome, confighttp::saved_paths_e::written);
        EXPECT_EQ(result.refusal, "");
      } else {
        EXPECT_EQ(result.outcome, confighttp::saved_paths_e::refused);
        EXPECT_NE(result.refusal.find(c.refusal), std::string::npos) << result.refusal;
      }
      c.after(*this);
    }
  }

}  // namespace

namespace {

  using nlohmann::json;
  using namespace console_test;

  // The paths the running host writes the state to after a save, and what
  // the files hold then.
  TEST_F(saved_paths_test, the_host_writes_to_the_saved_state_paths_at_once) {
    struct case_t {
      const char *what;
      config::vars_t saved;
      std::function<void(saved_paths_test &)> before;
      bool written;  // whether the configuration file's write succeeds
      statefile::state_paths_t after;  // names of the folder's files
      std::function<void(saved_paths_test &)> check;
    };
    const auto nothing = [](saved_paths_test &) {};
    const case_t cases[] {
      {"the pairing state moves, the credentials with it; the old file stays as it was",
       {{"file_state", path("moved.json")}},
       nothing, true,
       {"moved.json", "kestrabel_state.json", "moved.json"},
       [](saved_paths_test &t) {
         EXPECT_EQ(t.doc("moved.json"), t.doc("marrowby_state.json"));
         EXPECT_EQ(t.doc("marrowby_state.json"), state_of(own_id, "admin"));
       }},
      {"credentials of their own stay where they are",
       {{"file_state", path("moved.json")}, {"credentials_file", path("marrowby_state.json")}},
       nothing, true,
       {"moved.json", "kestrabel_state.json", "marrowby_state.json"},
       nothing},
      {"the credentials move to a file of their own; the pairing state file keeps its copy",
       {{"credentials_file", path("creds.json")}},
       nothing, true,
       {"marrowby_state.json", "kestrabel_state.json", "creds.json"},
       [](saved_paths_test &t) {
         EXPECT_EQ(t.doc("creds.json")["username"], "admin");
         EXPECT_EQ(t.doc("marrowby_state.json"), state_of(own_id, "admin"));
       }},
      {"the console's records move to a file of their own",
       {{"kestrabel_file_state", path("console.json")}},
       nothing, true,
       {"marrowby_state.json", "console.json", "marrowby_state.json"},
       [](saved_paths_test &t) {
         EXPECT_EQ(t.doc("console.json")["root"]["last_notified_version"], "2.0.0");
         EXPECT_EQ(t.doc("kestrabel_state.json")["root"]["last_notified_version"], "2.0.0");
       }},
      {"the console's records move into the pairing state file, beside what it holds",
       {{"kestrabel_file_state", path("marrowby_state.json")}},
       nothing, true,
       {"marrowby_state.json", "marrowby_state.json", "marrowby_state.json"},
       nothing},
      {"the console's records kept in the pairing state file move out to a file of their own",
       {{"kestrabel_file_state", path("console.json")}},
       [](saved_paths_test &t) {
         auto state = state_of(own_id, "admin");
         state["root"]["api_tokens"] = json::array({{{"hash", "ab"}, {"username", "admin"}}});
         t.write("marrowby_state.json", state.dump());
         std::unique_lock lock {config::config_lock};
         config::nvhttp.kestrabel_file_state = config::nvhttp.file_state;
       },
       true,
       {"marrowby_state.json", "console.json", "marrowby_state.json"},
       [](saved_paths_test &t) {
         const auto console = t.doc("console.json");
         EXPECT_EQ(console["root"]["api_tokens"][0]["hash"], "ab") << console.dump();
         EXPECT_FALSE(console.contains("username"));
         EXPECT_TRUE(t.doc("marrowby_state.json")["root"].contains("api_tokens"));
       }},
      {"the configuration file could not be written: the paths in force stay",
       {{"file_state", path("moved.json")}, {"kestrabel_file_state", path("console.json")}},
       nothing, false,
       {"marrowby_state.json", "kestrabel_state.json", "marrowby_state.json"},
       nothing},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      reset();
      c.before(*this);
      const auto generation = statefile::state_paths_generation();
      const auto result = save(c.saved, c.written);
      EXPECT_EQ(result.outcome, c.written ? confighttp::saved_paths_e::written : confighttp::saved_paths_e::not_written) << result.refusal;
      // A writer that copied the old paths and waits for the state lock
      // copies them again.
      EXPECT_EQ(statefile::state_paths_generation() != generation, c.written) << "the switch was not marked";
      const auto paths = statefile::current_state_paths();
      EXPECT_EQ(paths.primary, path(c.after.primary));
      EXPECT_EQ(paths.auxiliary, path(c.after.auxiliary));
      EXPECT_EQ(paths.credentials, path(c.after.credentials));
      // A writer after the answer reaches the new file.
      statefile::save_virtual_display_scale("display-1", 1.5);
      const auto records = paths.auxiliary == paths.primary ? doc(c.after.primary) : doc(c.after.auxiliary);
      EXPECT_TRUE(records["root"].contains("virtual_display_scales")) << records.dump();
      // What the host counts as in use follows, though a reload may wait.
      for (const char *name : {"file_state", "kestrabel_file_state", "credentials_file"}) {
        std::shared_lock lock {config::config_lock};
        EXPECT_EQ(config::text_of(config::taken_options.last_applied, name), c.written ? config::text_of(c.saved, name) : "") << name;
      }
      c.check(*this);
    }
  }

}  // namespace
