// The log sanitiser's placeholders and the ZIP archive, read back by an
// independent reader (Python's zipfile).
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "confighttp/log_export.h"
#include "support/process.h"

namespace {

  TEST(log_export, sanitizer_examples_share_one_numbering) {
    log_export::export_log_sanitizer_t s;
    struct {
      std::string in;
      std::string out;
    } const steps[] {
      {"user=root ok", "user=root ok"},
      {"user=Tester ok", "user=<USER_1> ok"},
      {"user = \"Jo Doe\"", "user = \"<USER_2>\""},
      {"C:\\Users\\tester\\file and /home/tester/x and /home/Tester/y",
       "C:\\Users\\<USER_3>\\file and /home/<USER_3>/x and /home/<USER_1>/y"},
      {"192.168.1.10 and 192.168.1.10.", "<IP_4> and <IP_4>."},
      {"1.2.3.4.5", "<IP_5>.5"},
      {"10.0.0.256", "10.0.0.256"},
      {"fe80::1%eth0", "<IP_6>%eth0"},
      {"12:34 deadbeef 12:34:56", "12:34 deadbeef 12:34:56"},
      {"AA:BB:CC:DD:EE:FF aa:bb:cc:dd:ee:ff", "<MAC_7> <MAC_7>"},
      {"AA-BB-CC-DD-EE-FF", "<MAC_8>"},
      {"mail me@10.0.0.1 now", "mail <EMAIL_10> now"},
      {"1.2.3.4,5.6.7.8", "<IP_5>,<IP_11>"},
      {"user: \"www-data\" User=Alice", "user: \"www-data\" User=<USER_12>"},
    };
    for (const auto &step : steps) {
      EXPECT_EQ(s.sanitize(step.in), step.out) << step.in;
    }
    // Line by line: a value in a later line keeps its placeholder.
    EXPECT_EQ(s.sanitize("a\nuser=Tester\n192.168.1.10\n"), "a\nuser=<USER_1>\n<IP_4>\n");
    // A very long line is handled in pieces, without exhausting the stack.
    const std::string long_line = "/home/" + std::string(200000, 'x');
    EXPECT_EQ(s.sanitize(long_line).size() < long_line.size(), true);
  }

  // A value that a long line carries across the edge of a 4 KiB window is
  // replaced like any other, wherever it falls, and the rest of the line is
  // kept byte for byte.
  TEST(log_export, values_across_a_window_edge_are_replaced) {
    struct case_t {
      std::string value;
      std::string placeholder;
    } const cases[] {
      {"192.168.1.10", "<IP_1>"},
      {"someone@example.org", "<EMAIL_1>"},
      {"0a:1b:2c:3d:4e:5f", "<MAC_1>"},
      {"/home/tester", "/home/<USER_1>"},
    };
    for (const auto &c : cases) {
      for (std::size_t offset = 4070; offset <= 4100; ++offset) {
        log_export::export_log_sanitizer_t s;
        const std::string head(offset, 'a');
        const std::string line = head + " " + c.value + " " + std::string(9000, 'b') + " " + c.value + "\n";
        const std::string expected = head + " " + c.placeholder + " " + std::string(9000, 'b') + " " + c.placeholder + "\n";
        ASSERT_EQ(s.sanitize(line), expected) << c.value << " at " << offset;
      }
    }
  }

  // The prefiltered sanitiser skips an expression only where it could not
  // record anything: over lines built from the shapes the rules look for,
  // cut and joined at random, it gives what running every expression
  // everywhere gives, placeholders and numbering alike.
  TEST(log_export, prefiltered_scan_matches_every_rule_scan) {
    const std::vector<std::string> shapes {
      "192.168.1.10", "10.0.0.256", "1.2.3.4.5", "01.2.3.4", "255.255.255.255", "1234.5.6.7", "fe80::1%eth0", "::1", "2001:db8::8a2e:370:7334",
      "1:2:3:4:5:6:7:8", "12:34:56.789", "AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff", "aa-bb-cc-dd-ee", "me@example.com", "a.b@x-y.z.org",
      "x@-bad.com", "@@", "user=Alice", "USER: \"Jo Doe\"", "user_name = 'bob'", "username:root", "user=www-data", "users", "/home/tester/x",
      "/HOME/T/y", "C:\\Users\\tester\\f", "c:/users/Bob", "/Users/mac/z", "deadbeef", "----", "::::", "0", ".", ":", "-", "/", "@", "\"", "'",
      "=", "u", "Us", "[2026-12-18 05:00:00.123]: Info: ", "\t", " ",
    };
    std::mt19937 random {20261218};
    std::string corpus;
    for (int line = 0; line < 20000; ++line) {
      const int parts = 1 + static_cast<int>(random() % 8);
      for (int p = 0; p < parts; ++p) {
        std::string shape = shapes[random() % shapes.size()];
        if (random() % 4 == 0 && shape.size() > 1) {
          const auto from = random() % shape.size();
          shape = shape.substr(from, 1 + random() % (shape.size() - from));
        }
        corpus += shape;
        if (random() % 3 != 0) {
          corpus += " ,;:/@.-="[random() % 9];
        }
      }
      corpus += '\n';
    }
    log_export::export_log_sanitizer_t fast;
    log_export::export_log_sanitizer_t plain {log_export::export_log_sanitizer_t::scan_e::every_rule};
    const auto expected = plain.sanitize(corpus);
    const auto got = fast.sanitize(corpus);
    ASSERT_EQ(got.size(), expected.size());
    std::size_t begin = 0;
    while (begin < expected.size()) {
      const auto end = expected.find('\n', begin);
      if (got.compare(begin, end - begin + 1, expected, begin, end - begin + 1) != 0) {
        FAIL() << "first difference:\n  " << got.substr(begin, got.find('\n', begin) - begin) << "\n  " << expected.substr(begin, end - begin);
      }
      begin = end + 1;
    }
    EXPECT_NE(expected, corpus) << "the corpus gives replacements";
  }

  std::string write_temp(const std::string &bytes) {
    const auto dir = test_support::make_temp_dir("zip");
    const auto path = dir + "/logs.zip";
    std::ofstream {path, std::ios::binary} << bytes;
    return path;
  }

  TEST(log_export, zip_is_read_by_an_independent_reader) {
    const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours {24 * 365 * 60};
    std::vector<log_export::ZipDataEntry> entries {
      {"quillmere-1.log", std::string(5000, 'a') + "\nline\n", std::nullopt},
      {"tiny.log", "ab", old_time},
      {"empty.log", "", std::filesystem::file_time_type::clock::now()},
    };
    const auto zip = log_export::build_zip_from_entries(entries);
    const auto path = write_temp(zip);
    auto tested = test_support::run_process({"python3", "-m", "zipfile", "-t", path});
    EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
    // Contents, methods and the clamped year, as the reader sees them.
    auto listed = test_support::run_process(
      {"python3", "-c",
       "import sys, zipfile\n"
       "z = zipfile.ZipFile(sys.argv[1])\n"
       "for i in z.infolist():\n"
       "    print(i.filename, i.compress_type, i.date_time[0], len(z.read(i)))\n",
       path});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    std::istringstream lines {listed.out};
    std::string name;
    int method, year;
    std::size_t size;
    ASSERT_TRUE(lines >> name >> method >> year >> size);
    EXPECT_EQ(name, "quillmere-1.log");
    EXPECT_EQ(method, 8);
    EXPECT_EQ(size, 5006u);
    ASSERT_TRUE(lines >> name >> method >> year >> size);
    EXPECT_EQ(name, "tiny.log");
    EXPECT_EQ(method, 0) << "data that does not shrink is stored";
    EXPECT_EQ(year, 1980);
    ASSERT_TRUE(lines >> name >> method >> year >> size);
    EXPECT_EQ(size, 0u);
    std::filesystem::remove_all(std::filesystem::path {path}.parent_path());
  }

  TEST(log_export, empty_archive_is_the_end_record_alone) {
    const auto zip = log_export::build_zip_from_entries({});
    ASSERT_EQ(zip.size(), 22u);
    EXPECT_EQ(zip.substr(0, 4), std::string("PK\x05\x06", 4));
    EXPECT_EQ(zip.substr(4), std::string(18, '\0'));
  }

}  // namespace
