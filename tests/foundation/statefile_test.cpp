// The state-file store on real files: guarded reads, the load policies of
// the primary and auxiliary files with their backups, quarantine, and
// verified atomic writes.
#include "foundation/statefile.h"

#include "log_capture.h"
#include "statefile_support.h"

#include <boost/property_tree/json_parser.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <thread>
#include <sys/stat.h>

using namespace statefile_test;
using statefile::tree_t;
using json = nlohmann::json;

namespace {
  ino_t inode_of(const fs::path &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  template<class F>
  std::string thrown_text(F &&f) {
    try {
      f();
    } catch (const std::exception &e) {
      return e.what();
    }
    return "<nothing thrown>";
  }

  // A populated directory in place of a file makes every write to it fail.
  void block_with_directory(const fs::path &path) {
    fs::create_directories(path / "occupied");
  }

  class StateFile: public state_dir_t {};

}  // namespace

TEST_F(StateFile, GuardedRead) {
  test_support::log_capture_t logs {0, "statefile-log"};
  const fs::path empty_file = dir / "empty.json";
  write_text(empty_file, "");
  const std::string binary("{\0\"x\"\n}", 7);
  write_text(dir / "binary", binary);
  fs::create_directory(dir / "folder");

  EXPECT_EQ(statefile::read_state_file("").status, 2);
  EXPECT_EQ(statefile::read_state_file((dir / "folder").string()).status, 2);
  const auto missing = statefile::read_state_file((dir / "missing.json").string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.text, "");
  const auto empty = statefile::read_state_file(empty_file.string());
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.text, "");
  const auto read = statefile::read_state_file((dir / "binary").string());
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.text, binary);

  EXPECT_TRUE(logged(logs, "Error: statefile: refusing to update empty state path"));
  EXPECT_TRUE(logged(logs, "Error: statefile: refusing to update non-file state path " + (dir / "folder").string()));
  EXPECT_FALSE(logged(logs, "missing.json"));
}

TEST_F(StateFile, BlankAndByteOrderMarkedFiles) {
  struct case_t {
    const char *what;
    std::string content;
    int from_file;  // load_tree_from_file: blank means malformed
    int for_update;  // plain file for update: blank means fresh start
  };
  const std::vector<case_t> cases {
    {"empty", "", 2, 1},
    {"blank", " \t\r\n\v\f", 2, 1},
    {"mark only", "\xEF\xBB\xBF", 2, 1},
    {"mark and object", "\xEF\xBB\xBF{\"a\":\"1\"}", 0, 0},
    {"object", "{\"a\":\"1\"}", 0, 0},
  };
  for (const auto &c : cases) {
    const fs::path file = dir / "plain.json";
    write_text(file, c.content);
    tree_t tree;
    EXPECT_EQ(statefile::load_tree_from_file(file.string(), tree, statefile::read_state_file), c.from_file) << c.what;
    EXPECT_EQ(statefile::load_tree_for_update(paths(), file, tree), c.for_update) << c.what;
    EXPECT_EQ(tree.get<std::string>("a", ""), c.for_update == 0 ? "1" : "") << c.what;
  }
  tree_t tree;
  EXPECT_EQ(statefile::load_tree_from_file("", tree, statefile::read_state_file), 3);
  EXPECT_EQ(statefile::load_tree_from_file((dir / "x").string(), tree, nullptr), 3);
  EXPECT_EQ(statefile::load_tree_for_update(paths(), dir / "missing.json", tree), 1);
}

TEST_F(StateFile, MalformedPlainFilesAreQuarantinedWithTimeAndCounter) {
  test_support::log_capture_t logs {0, "statefile-log"};
  const fs::path first = dir / "first.json";
  const fs::path second = dir / "second.json";
  write_text(first, "{broken");
  write_text(second, "[1,");
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  tree_t tree;
  tree.put("stale", "1");
  EXPECT_EQ(statefile::load_tree_for_update(paths(), first, tree), 2);
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(statefile::load_tree_for_update(paths(), second, tree), 2);
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();

  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  const std::regex form {R"(^(first|second)\.json\.corrupt-(\d+)-(\d+)$)"};
  std::map<std::string, std::pair<long long, unsigned long>> found;
  for (const auto &name : names_starting("")) {
    std::smatch m;
    if (std::regex_match(name, m, form)) {
      found[m[1]] = {std::stoll(m[2]), std::stoul(m[3])};
    }
  }
  ASSERT_EQ(found.size(), 2u);
  for (const auto &[name, stamp] : found) {
    EXPECT_GE(stamp.first, before) << name;
    EXPECT_LE(stamp.first, after) << name;
  }
  EXPECT_EQ(found["second"].second, found["first"].second + 1);
  EXPECT_EQ(read_text(dir / ("first.json.corrupt-" + std::to_string(found["first"].first) + "-" +
                             std::to_string(found["first"].second))),
            "{broken");

  EXPECT_TRUE(logged(logs, "Error: statefile: " + first.string() +
                             " contains malformed JSON; quarantining it and recreating from current state"));
  EXPECT_TRUE(logged(logs, "Warning: statefile: quarantined corrupt state file to " + first.string() + ".corrupt-"));

  statefile::quarantine_corrupt_state((dir / "gone.json").string());
  EXPECT_TRUE(logged(logs, "Warning: statefile: could not quarantine corrupt file " + (dir / "gone.json").string() +
                             " (will overwrite in place): "));
}

namespace {

  enum class content_e { missing, empty, blank, malformed, partial, complete, complete_bad_types };

  const char *name_of(content_e c) {
    switch (c) {
      case content_e::missing: return "missing";
      case content_e::empty: return "empty";
      case content_e::blank: return "blank";
      case content_e::malformed: return "malformed";
      case content_e::partial: return "partial";
      case content_e::complete: return "complete";
      case content_e::complete_bad_types: return "complete-by-tree-only";
    }
    return "?";
  }

  // The content of a primary file (or its backup) in each state; the label
  // tells the primary's complete state from the backup's.
  std::optional<std::string> content_of(content_e c, const std::string &cert, const std::string &label) {
    switch (c) {
      case content_e::missing: return std::nullopt;
      case content_e::empty: return "";
      case content_e::blank: return " \n\t ";
      case content_e::malformed: return "{\"root\": {";
      case content_e::partial: return R"({"root":{"last_notified_version":")" + label + R"("}})";
      case content_e::complete:
        return json {{"root",
                      {{"uniqueid", host_uuid},
                       {"named_devices", json::array({json {{"uuid", uuid_n(1)}, {"cert", cert}, {"name", label}}})}}}}
          .dump(2);
      case content_e::complete_bad_types:
        // Valid as a tree (every value is text there) but a number where
        // the paired state wants a string.
        return R"({"root":{"uniqueid":")" + host_uuid + R"(","remote_display_layout":5}})";
    }
    return std::nullopt;
  }

  enum class outcome_e { primary, backup, none };

  struct matrix_case_t {
    content_e primary;
    content_e backup;
    int status;
    outcome_e tree;
  };

}  // namespace

TEST_F(StateFile, PrimaryLoadPolicyMatrix) {
  using c = content_e;
  using o = outcome_e;
  const std::vector<matrix_case_t> cases {
    {c::complete, c::missing, 0, o::primary},
    {c::complete, c::partial, 0, o::primary},
    {c::complete, c::complete, 0, o::primary},
    {c::complete, c::malformed, 0, o::primary},
    {c::partial, c::missing, 0, o::primary},
    {c::partial, c::partial, 0, o::primary},
    {c::partial, c::complete, 3, o::none},
    {c::partial, c::malformed, 3, o::none},
    {c::missing, c::missing, 1, o::none},
    {c::missing, c::partial, 3, o::none},
    {c::missing, c::complete, 0, o::backup},
    {c::missing, c::malformed, 3, o::none},
    {c::empty, c::missing, 3, o::none},
    {c::empty, c::partial, 3, o::none},
    {c::empty, c::complete, 0, o::backup},
    {c::empty, c::malformed, 3, o::none},
    {c::blank, c::missing, 3, o::none},
    {c::blank, c::complete, 0, o::backup},
    {c::malformed, c::missing, 3, o::none},
    {c::malformed, c::partial, 3, o::none},
    {c::malformed, c::complete, 0, o::backup},
    {c::malformed, c::malformed, 3, o::none},
    {c::complete_bad_types, c::missing, 3, o::none},
    {c::complete_bad_types, c::complete, 0, o::backup},
  };
  const std::string cert = make_cert_pem("client");
  const fs::path backup = primary + ".bak";
  for (const auto &tc : cases) {
    const std::string what = std::string {"primary "} + name_of(tc.primary) + ", backup " + name_of(tc.backup);
    fs::remove(primary);
    fs::remove(backup);
    const auto p = content_of(tc.primary, cert, "from-primary");
    const auto b = content_of(tc.backup, cert, "from-backup");
    if (p) {
      write_text(primary, *p);
    }
    if (b) {
      write_text(backup, *b);
    }

    tree_t tree;
    tree.put("stale", "1");
    EXPECT_EQ(statefile::load_tree_for_update(paths(), primary, tree), tc.status) << what;

    switch (tc.tree) {
      case o::primary:
        EXPECT_EQ(tree, tree_from(*p)) << what;
        EXPECT_EQ(read_text(primary), *p) << what;
        break;
      case o::backup:
        EXPECT_EQ(tree, tree_from(*b)) << what;
        // Restored byte for byte.
        EXPECT_EQ(read_text(primary), *b) << what;
        break;
      case o::none:
        EXPECT_TRUE(tree.empty()) << what;
        EXPECT_EQ(fs::exists(primary), p.has_value()) << what;
        if (p) {
          EXPECT_EQ(read_text(primary), *p) << what;
        }
        break;
    }
    if (b) {
      EXPECT_EQ(read_text(backup), *b) << what;
    }
    EXPECT_TRUE(names_starting("marrowby_state.json.corrupt-").empty()) << what;
  }
}

TEST_F(StateFile, PrimaryPolicyEdges) {
  const std::string cert = make_cert_pem("client");
  const std::string complete = *content_of(content_e::complete, cert, "backup");
  write_text(primary + ".bak", complete);

  std::vector<std::string> reads;
  const statefile::policy::reader_t counting = [&reads](const std::string &path) {
    reads.push_back(path);
    return statefile::read_state_file(path);
  };
  const auto load = [&](const statefile::policy::writer_t &writer) {
    tree_t tree;
    const int status = statefile::policy::load_primary_state_for_update(
      primary, tree, counting, writer, statefile::validate_primary_state, statefile::check_primary_state_text);
    return std::make_pair(status, tree);
  };

  // A primary that cannot be read is unavailable; its backup is not consulted.
  fs::create_directory(primary);
  EXPECT_EQ(load(statefile::policy::default_writer()).first, 3);
  EXPECT_EQ(reads, std::vector<std::string> {primary});
  fs::remove(primary);

  // A restore whose write fails, or whose read-back differs, is unavailable.
  EXPECT_EQ(load([](const std::string &, std::string_view) { return false; }).first, 3);
  EXPECT_FALSE(fs::exists(primary));
  const auto altered = [](const std::string &path, std::string_view) {
    write_text(path, "{}");
    return true;
  };
  const auto [status, tree] = load(altered);
  EXPECT_EQ(status, 3);
  EXPECT_TRUE(tree.empty());

  // Without a validator or writer nothing is trusted.
  tree_t scratch;
  EXPECT_EQ(statefile::policy::load_primary_state_for_update(primary, scratch, counting, nullptr,
                                                             statefile::validate_primary_state, nullptr),
            3);
  EXPECT_EQ(statefile::policy::load_primary_state_for_update("", scratch, counting, nullptr, nullptr, nullptr), 3);
}

TEST_F(StateFile, PrimaryWriteRefusesPartialOverComplete) {
  const std::string cert = make_cert_pem("client");
  const std::string complete = *content_of(content_e::complete, cert, "kept");
  write_text(primary, complete);
  write_text(primary + ".bak", complete);

  const tree_t partial = tree_from(R"({"root":{"last_notified_version":"2"}})");
  EXPECT_EQ(thrown_text([&] { statefile::store_tree_for_update(paths(), primary, partial); }),
            "refusing to replace primary state with an invalid or partial snapshot");
  EXPECT_EQ(thrown_text([&] { statefile::write_json_atomic(paths(), primary, tree_from(R"({"root":"x"})")); }),
            "refusing to replace primary state with an invalid or partial snapshot");
  EXPECT_EQ(read_text(primary), complete);
  EXPECT_EQ(read_text(primary + ".bak"), complete);

  // A complete tree replaces it; the document keeps last_seen as a number
  // and the backup is refreshed with the same document.
  tree_t next = tree_from(complete);
  next.get_child("root.named_devices").begin()->second.put("last_seen", "1700000000");
  statefile::store_tree_for_update(paths(), primary, next);
  json doc;
  ASSERT_EQ(statefile::read_json_file(primary, doc), 0);
  EXPECT_EQ(doc["root"]["named_devices"][0]["last_seen"], 1700000000);
  json backup_doc;
  ASSERT_EQ(statefile::read_json_file(primary + ".bak", backup_doc), 0);
  EXPECT_EQ(backup_doc, doc);
  EXPECT_NE(read_text(primary).find("\n    \"root\""), std::string::npos) << "indented by four spaces";
}

TEST_F(StateFile, PartialPrimaryMayReplaceOnlyWithoutCompleteBackup) {
  const tree_t partial = tree_from(R"({"root":{"last_notified_version":"2"}})");
  statefile::store_tree_for_update(paths(), primary, partial);
  json doc;
  ASSERT_EQ(statefile::read_json_file(primary, doc), 0);
  EXPECT_EQ(doc["root"]["last_notified_version"], "2");
  EXPECT_TRUE(fs::exists(primary + ".bak"));
  // Partial over partial backup.
  statefile::store_tree_for_update(paths(), primary, tree_from(R"({"root":{"last_notified_version":"3"}})"));
  ASSERT_EQ(statefile::read_json_file(primary, doc), 0);
  EXPECT_EQ(doc["root"]["last_notified_version"], "3");
}

TEST_F(StateFile, PairedStateDocumentWrite) {
  const std::string cert = make_cert_pem("client");
  json doc = json::parse(*content_of(content_e::complete, cert, "dev"));
  doc["root"]["named_devices"][0]["perm"] = 117440512;

  statefile::write_paired_state(paths(), doc);
  json back;
  ASSERT_EQ(statefile::read_json_file(primary, back), 0);
  EXPECT_EQ(back, doc);
  ASSERT_EQ(statefile::read_json_file(primary + ".bak", back), 0);
  EXPECT_EQ(back, doc);
  const std::string written = read_text(primary);

  json bad_types = doc;
  bad_types["root"]["named_devices"][0]["perm"] = true;
  EXPECT_EQ(thrown_text([&] { statefile::write_paired_state(paths(), bad_types); }),
            "refusing to replace primary state with invalid client field types");
  json without_identity = {{"root", {{"last_notified_version", "1"}}}};
  EXPECT_EQ(thrown_text([&] { statefile::write_paired_state(paths(), without_identity); }),
            "refusing to replace primary state with an invalid or partial snapshot");
  EXPECT_EQ(read_text(primary), written);

  EXPECT_EQ(thrown_text([&] { statefile::write_paired_state_atomic("", doc); }), "atomic paired state write failed");
  block_with_directory(dir / "blocked.json");
  EXPECT_EQ(thrown_text([&] { statefile::write_paired_state_atomic((dir / "blocked.json").string(), doc); }),
            "atomic paired state write failed");
}

TEST_F(StateFile, BackupRefreshFailuresAreLoggedNotThrown) {
  test_support::log_capture_t logs {0, "statefile-log"};
  const std::string cert = make_cert_pem("client");
  const json doc = json::parse(*content_of(content_e::complete, cert, "dev"));

  block_with_directory(primary + ".bak");
  EXPECT_NO_THROW(statefile::write_paired_state(paths(), doc));
  EXPECT_TRUE(logged(logs, "Error: statefile: failed to refresh Quillmere paired state backup: "));
  EXPECT_NO_THROW(statefile::store_tree_for_update(paths(), primary, tree_from(doc.dump())));
  EXPECT_TRUE(logged(logs, "Error: statefile: failed to refresh Quillmere state backup " + primary + ".bak: "));
  json back;
  ASSERT_EQ(statefile::read_json_file(primary, back), 0);
  EXPECT_EQ(back["root"]["uniqueid"], host_uuid);

  // The credentials file, kept apart from the primary file.
  block_with_directory(credentials + ".bak");
  EXPECT_NO_THROW(statefile::write_json_atomic(paths(), credentials, tree_from(R"({"username":"u"})")));
  EXPECT_TRUE(logged(logs, "Error: statefile: failed to refresh custom credential backup: "));
  EXPECT_EQ(tree_from(read_text(credentials)).get<std::string>("username"), "u");

  // The auxiliary file: replaced, so the write is not reported as failed.
  block_with_directory(auxiliary + ".bak");
  EXPECT_NO_THROW(statefile::write_json_atomic(paths(), auxiliary, tree_from(R"({"root":{"x":"1"}})")));
  EXPECT_TRUE(logged(logs, "Error: statefile: failed to refresh auxiliary state backup " + auxiliary + ".bak: "));
  EXPECT_EQ(tree_from(read_text(auxiliary)).get<std::string>("root.x"), "1");
}

TEST_F(StateFile, CredentialsWriteRefreshesItsBackup) {
  statefile::write_json_atomic(paths(), credentials, tree_from(R"({"username":"u","password":"p","salt":"s"})"));
  EXPECT_EQ(tree_from(read_text(credentials + ".bak")), tree_from(read_text(credentials)));
  // An ordinary file gets no backup.
  const std::string plain = (dir / "plain.json").string();
  statefile::write_json_atomic(paths(), plain, tree_from(R"({"a":"1"})"));
  EXPECT_FALSE(fs::exists(plain + ".bak"));
}

TEST_F(StateFile, VerifiedWriteStepsAndReadBack) {
  test_support::log_capture_t logs {0, "statefile-log"};
  const std::string target = (dir / "sub" / "tree.json").string();
  const tree_t tree = tree_from(R"({"a":{"b":["1","2"]},"c":"x"})");
  const auto reader = [](const std::string &path) {
    return statefile::read_state_file(path);
  };

  EXPECT_EQ(thrown_text([&] { statefile::write_json_verified("", tree, statefile::policy::default_writer(), reader); }),
            "atomic JSON write path is empty");
  EXPECT_EQ(thrown_text([&] { statefile::write_json_verified(target, tree, nullptr, reader); }),
            "atomic JSON storage operations are unavailable");
  tree_t unrepresentable;
  unrepresentable.put_value("top");
  EXPECT_THROW(statefile::write_json_verified(target, unrepresentable, statefile::policy::default_writer(), reader),
               boost::property_tree::json_parser_error);
  EXPECT_EQ(thrown_text([&] {
              statefile::write_json_verified(
                target, tree, [](const std::string &, std::string_view) { return false; }, reader);
            }),
            "atomic JSON write failed");
  EXPECT_FALSE(fs::exists(target));

  statefile::write_json_verified(target, tree, statefile::policy::default_writer(), reader);
  EXPECT_EQ(tree_from(read_text(target)), tree);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "state files are private";
  EXPECT_FALSE(logged(logs, "verification failed"));

  // The file is replaced before the read-back: a bad read-back is logged,
  // not reported as a failed write.
  const auto garbage = [](const std::string &) {
    return statefile::policy::read_result_t {0, "{not json"};
  };
  EXPECT_NO_THROW(statefile::write_json_verified(target, tree_from(R"({"new":"1"})"),
                                                 statefile::policy::default_writer(), garbage));
  EXPECT_EQ(tree_from(read_text(target)).get<std::string>("new"), "1");
  EXPECT_TRUE(logged(logs, "Error: statefile: atomic JSON write verification failed: " + target));
}

TEST_F(StateFile, AuxiliaryWriteValidatesAndKeepsBackup) {
  EXPECT_EQ(thrown_text([&] {
              statefile::write_json_atomic(paths(), auxiliary, tree_from(R"({"root":{"api_tokens":[{"user":"x"}]}})"));
            }),
            "refusing to write invalid auxiliary state");
  EXPECT_FALSE(fs::exists(auxiliary));
  EXPECT_FALSE(fs::exists(auxiliary + ".bak"));

  const tree_t tokens = tree_from(R"({"root":{"api_tokens":[{"hash":"h1","expires_at":"5"}]}})");
  statefile::write_json_atomic(paths(), auxiliary, tokens);
  EXPECT_EQ(tree_from(read_text(auxiliary)), tokens);
  EXPECT_EQ(tree_from(read_text(auxiliary + ".bak")), tokens);
}

TEST_F(StateFile, AuxiliaryLoadRefreshesAndRestoresBackup) {
  test_support::log_capture_t logs {0, "statefile-log"};
  const tree_t first = tree_from(R"({"root":{"api_tokens":[{"hash":"h1"}]}})");
  statefile::write_json_atomic(paths(), auxiliary, first);
  const fs::path backup = auxiliary + ".bak";

  // Equal to its backup: nothing is written.
  const auto untouched = inode_of(backup);
  tree_t tree;
  EXPECT_EQ(statefile::load_tree_for_update(paths(), auxiliary, tree), 0);
  EXPECT_EQ(tree, first);
  EXPECT_EQ(inode_of(backup), untouched);

  // Changed behind the store's back: the next load refreshes the backup.
  write_text(auxiliary, R"({"root":{"session_tokens":[{"hash":"h2"}]}})");
  EXPECT_EQ(statefile::load_tree(paths(), auxiliary, tree), 0);
  EXPECT_EQ(tree_from(read_text(backup)).get<std::string>("root.session_tokens..hash"), "h2");

  // Malformed, or refused by the token rules: restored from the backup.
  for (const char *damage : {"{oops", R"({"root":{"api_tokens":[{"hash":""}]}})"}) {
    write_text(auxiliary, damage);
    EXPECT_EQ(statefile::load_tree_for_update(paths(), auxiliary, tree), 0) << damage;
    EXPECT_EQ(tree.get<std::string>("root.session_tokens..hash"), "h2") << damage;
    EXPECT_EQ(tree_from(read_text(auxiliary)), tree) << damage;
  }
  EXPECT_TRUE(names_starting("kestrabel_state.json.corrupt-").empty());

  // Damaged without a usable backup: unavailable, nothing overwritten.
  fs::remove(backup);
  write_text(auxiliary, "{oops");
  EXPECT_EQ(statefile::load_tree_for_update(paths(), auxiliary, tree), 3);
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(read_text(auxiliary), "{oops");
  EXPECT_TRUE(logged(logs, "Error: statefile: refusing to replace unavailable auxiliary state " + auxiliary));

  fs::remove(auxiliary);
  EXPECT_EQ(statefile::load_tree_for_update(paths(), auxiliary, tree), 1);
}

TEST_F(StateFile, WhichFileAPathNames) {
  const std::string normalised = (dir / "." / "marrowby_state.json").string();
  const std::string link = (dir / "link.json").string();
  write_text(primary, "{}");
  fs::create_symlink(primary, link);
  struct case_t {
    std::string primary_path;
    std::string auxiliary_path;
    bool expected;
  };
  const std::vector<case_t> cases {
    {"", auxiliary, false},
    {primary, "", true},
    {primary, primary, true},
    {primary, normalised, true},
    {(dir / "absent.json").string(), (dir / "." / "absent.json").string(), true},
    {primary, link, true},
    {primary, auxiliary, false},
  };
  for (const auto &c : cases) {
    const statefile::state_paths_t p {c.primary_path, c.auxiliary_path, ""};
    EXPECT_EQ(statefile::auxiliary_state_is_primary(p), c.expected) << c.primary_path << " / " << c.auxiliary_path;
    EXPECT_EQ(statefile::is_primary_state_path(p, c.auxiliary_path), !c.auxiliary_path.empty() && c.expected)
      << c.auxiliary_path;
  }
  EXPECT_FALSE(statefile::is_primary_state_path({primary, auxiliary, ""}, ""));
}

TEST_F(StateFile, AuxiliaryNamingThePrimaryFileFollowsThePrimaryPolicy) {
  const std::string other_name = (dir / "." / "marrowby_state.json").string();
  set_paths(primary, other_name, credentials);
  const std::string cert = make_cert_pem("client");
  const std::string complete = *content_of(content_e::complete, cert, "backup");
  write_text(primary + ".bak", complete);

  // Loading through the other name runs the policy on file_state: the
  // missing primary is restored from its complete backup.
  tree_t tree;
  EXPECT_EQ(statefile::load_tree_for_update(paths(), other_name, tree), 0);
  EXPECT_EQ(read_text(primary), complete);

  // Token records written through the other name meet the primary policy.
  EXPECT_EQ(thrown_text([&] {
              statefile::write_json_atomic(paths(), other_name, tree_from(R"({"root":{"api_tokens":[{"hash":"h"}]}})"));
            }),
            "refusing to replace primary state with an invalid or partial snapshot");
}

TEST_F(StateFile, JsonDocumentReads) {
  json doc;
  EXPECT_EQ(statefile::read_json_file((dir / "missing.json").string(), doc), 1);
  EXPECT_EQ(doc, json::object());
  fs::create_directory(dir / "folder");
  EXPECT_EQ(statefile::read_json_file((dir / "folder").string(), doc), 3);
  write_text(dir / "comment.json", "{} // no comments");
  EXPECT_EQ(statefile::read_json_file((dir / "comment.json").string(), doc), 2);
  EXPECT_EQ(doc, json::object());

  // The form an empty root takes when a tree is written becomes an object.
  write_text(primary, R"({"root":""})");
  EXPECT_EQ(statefile::reload_primary_state(paths(), doc), 0);
  EXPECT_EQ(doc, (json {{"root", json::object()}}));
  fs::remove(primary);
  EXPECT_EQ(statefile::reload_primary_state(paths(), doc), 1);
  EXPECT_EQ(statefile::reload_primary_state({"", auxiliary, ""}, doc), 3);
}

// A writer that copied the paths and then waited for the state lock while a
// save moved the state elsewhere writes to the new file, not the one left.
TEST_F(StateFile, AStateLockWaitedForAcrossAPathSwitchHoldsTheNewPaths) {
  const std::string moved = (dir / "moved.json").string();
  std::unique_lock held {statefile::state_mutex};
  std::string seen;
  std::thread writer {[&seen] {
    const statefile::state_lock_t state;
    seen = state.paths().primary;
  }};
  // Long enough for the writer to copy the paths and wait for the lock
  // (were it later, it would copy the new ones and pass all the same).
  std::this_thread::sleep_for(std::chrono::milliseconds {200});
  {
    // The writer holds neither lock while it waits: taking config_lock
    // under state_mutex here cannot deadlock.
    std::unique_lock config_hold {config::config_lock};
    config::nvhttp.file_state = moved;
    statefile::note_state_paths_changed();
  }
  held.unlock();
  writer.join();
  EXPECT_EQ(seen, moved);
}
