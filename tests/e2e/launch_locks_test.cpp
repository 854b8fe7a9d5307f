// What a launch holds while it waits: its prepare commands run with neither
// the configuration lock nor the stream lifecycle gate held, so the console
// answers a save and a read beside a launch whose prepare command waits,
// and a Close or an unpair ends such a launch at once. An application's end
// holds no request either, and comes before the next launch. A host with nothing
// to capture answers a launch, Remote Input's too, in words that say so,
// and says its probe's fatal lines once.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "desktop_fixture.h"
#include "stream_host.h"
#include "support/fifo.h"
#include "support/gamestream_client.h"
#include "support/session_records.h"

namespace {

  using namespace std::chrono_literals;

  constexpr const char *locks_uniqueid = "E2ELAUNCHLOCKS01";
  // Idle, each answer takes well under 0.2 s.
  constexpr auto console_bound = 1s;
  constexpr const char *slow_uuid_body = R"({"uuid":"5A6B7C8D-0000-4000-8000-0000000000A1"})";
  // What a client hears of a launch that the host ended.
  constexpr const char *proc_ended_words = "The launch was ended on the host";

  const test_support::tls_identity_t &locks_identity() {
    static const auto made = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    return made;
  }

  // A second client, that stays paired while the first one goes.
  constexpr const char *other_uniqueid = "E2ELAUNCHLOCKS02";
  const test_support::tls_identity_t &other_identity() {
    static const auto made = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    return made;
  }

  // The /launch reply's body for the application titled `title` (what the
  // stream client does, keeping the words of a reply that also names a
  // session URL).
  std::string launch_reply(const e2e::stream_host_t &host, const std::string &title,
                           const test_support::tls_identity_t &identity = locks_identity(), const std::string &uniqueid = locks_uniqueid) {
    const auto listed = test_support::parse_xml(
      test_support::gamestream_get(host.https_port(), true, &identity, "/applist", {{"uniqueid", uniqueid}}).body);
    std::string id;
    for (const auto &app : listed.root.children) {
      const auto *name = app.child("AppTitle");
      const auto *number = app.child("ID");
      if (name && number && name->text == title) {
        id = number->text;
      }
    }
    if (id.empty()) {
      return "no application " + title;
    }
    return test_support::gamestream_get(host.https_port(), true, &identity, "/launch",
                                        {{"uniqueid", uniqueid}, {"appid", id}, {"mode", "640x360x30"},
                                         {"rikey", "00112233445566778899AABBCCDDEEFF"}, {"rikeyid", "7"}, {"localAudioPlayMode", "0"}})
      .body;
  }

  // The client's own /unpair: whether the host said it unpaired, and how
  // long the answer took.
  std::chrono::milliseconds own_unpair(const e2e::stream_host_t &host) {
    const auto from = std::chrono::steady_clock::now();
    const auto reply = test_support::gamestream_get(host.https_port(), true, &locks_identity(), "/unpair", {{"uniqueid", locks_uniqueid}});
    EXPECT_NE(reply.body.find("<unpaired>1</unpaired>"), std::string::npos) << reply.raw;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
  }

  // The /launch reply's body for the application with this uuid.
  std::string launch_reply_by_uuid(const e2e::stream_host_t &host, const std::string &appuuid) {
    return test_support::gamestream_get(host.https_port(), true, &locks_identity(), "/launch",
                                        {{"uniqueid", locks_uniqueid}, {"appuuid", appuuid}, {"mode", "640x360x30"},
                                         {"rikey", "00112233445566778899AABBCCDDEEFF"}, {"rikeyid", "7"}, {"localAudioPlayMode", "0"}})
      .body;
  }

  using test_support::fifo_has_reader;

  std::string file_text(const std::filesystem::path &path) {
    std::ifstream in {path};
    return {std::istreambuf_iterator<char> {in}, {}};
  }

  // The reply of a launch the test ended, within a bound: a launch that does
  // not wind down fails with words, not at ctest's limit.
  std::string wound_down(std::future<std::string> &launched) {
    if (launched.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the launch was not answered within 60 s of its end";
      return {};
    }
    return launched.get();
  }

  // A script file in `dir` (a script keeps its quotes as a shell reads
  // them); every "{dir}" in `body` is the folder's path.
  std::string script(const std::filesystem::path &dir, const std::string &name, std::string body) {
    for (auto at = body.find("{dir}"); at != std::string::npos; at = body.find("{dir}", at)) {
      body.replace(at, 5, dir.string());
    }
    std::ofstream {dir / name} << body;
    return "sh " + (dir / name).string();
  }

  // An application whose first prepare command writes the trace and whose
  // second waits on a fifo nobody writes, with a child in the background
  // that would write the trace once its own fifo is opened; its undo
  // commands and its main command write the trace too.
  struct waiting_app_t {
    std::filesystem::path dir {test_support::make_temp_dir("e2e-launch-end")};
    std::filesystem::path trace = dir / "trace";
    std::filesystem::path hold = dir / "hold.fifo";
    std::filesystem::path late = dir / "late.fifo";

    waiting_app_t() {
      EXPECT_EQ(::mkfifo(hold.c_str(), 0600), 0);
      EXPECT_EQ(::mkfifo(late.c_str(), 0600), 0);
    }

    std::string step(const std::string &word) const { return "sh -c \"echo " + word + " >> " + trace.string() + "\""; }

    std::string apps_json() const {
      const std::string waits = "sh -c \"(read x < " + late.string() + "; echo late >> " + trace.string() + ") & echo started >> " +
                                trace.string() + "; read y < " + hold.string() + "\"";
      const nlohmann::json apps {
        {"version", 2},
        {"apps", nlohmann::json::array({{{"name", "Slow"},
                                         {"uuid", "5A6B7C8D-0000-4000-8000-0000000000A1"},
                                         {"exclude-global-prep-cmd", true},
                                         {"cmd", "sh -c \"echo main >> " + trace.string() + "; exec sleep 645\""},
                                         {"prep-cmd", nlohmann::json::array({{{"do", step("do1")}, {"undo", step("undo1")}},
                                                                             {{"do", waits}, {"undo", step("undo2")}}})}}})},
      };
      return apps.dump();
    }

    bool waiting() const { return file_text(trace) == "do1\nstarted\n"; }

    // After the launch's end: the entry before undone, nothing after it
    // run, the background child gone.
    void expect_ended(const e2e::stream_host_t &host) const {
      EXPECT_FALSE(fifo_has_reader(late)) << "the prepare command's background child outlived its launch";
      EXPECT_EQ(file_text(trace), "do1\nstarted\nundo1\n") << host.out();
    }
  };

  class launch_locks_e2e: public e2e::desktop_fixture_t {
  protected:
    // A host on the desktop with the given application list.
    e2e::stream_host_options_t options_for(const std::string &apps_json) {
      e2e::stream_host_options_t options;
      options.env = host_env();
      options.settings = {"stream_audio=false"};
      options.apps_json = apps_json;
      return options;
    }
  };

  // A prepare command that waits on a fifo nobody writes holds nothing: the
  // console answers a save and a read beside it, and each way of ending the
  // launch from the host is answered at once. The launch then ends that
  // command's group (its background child too), undoes the entry before it,
  // starts nothing and tells its client that the host ended it.
  TEST_F(launch_locks_e2e, a_prepare_command_holds_nothing_and_ends_with_its_launch) {
    const waiting_app_t app;
    start_desktop("640x480x24");
    if (HasFatalFailure() || IsSkipped()) {
      return;
    }
    e2e::stream_host_t host {"e2e-launch-locks", options_for(app.apps_json())};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    std::string cookie;
    ASSERT_NO_FATAL_FAILURE(e2e::console_login(host, cookie));

    struct end_t {
      const char *name;
      std::function<std::chrono::milliseconds()> end;
      bool another_stays = false;  // a second client stays paired meanwhile
      bool unpairs_everyone = false;
    };
    const auto console = [&](const char *method, const char *target, const char *body) {
      return [&host, &cookie, method, target, body] {
        const auto answered = e2e::console_request(host, cookie, method, target, body);
        EXPECT_EQ(answered.reply.status, 200) << answered.reply.raw;
        return answered.took;
      };
    };
    // The launching client's uuid, as the console's list gives it.
    const std::string launching_name = std::string {"Client "} + locks_uniqueid;
    const auto launching_uuid = [&] {
      const auto listed = nlohmann::json::parse(e2e::console_request(host, cookie, "GET", "/api/clients/list").reply.body, nullptr, false);
      std::string uuid;
      for (const auto &client : listed.value("named_certs", nlohmann::json::array())) {
        if (client.value("name", "") == launching_name) {
          uuid = client.value("uuid", "");
        }
      }
      EXPECT_FALSE(uuid.empty()) << listed.dump();
      return uuid;
    };
    const auto console_unpair = [&] {
      const auto answered = e2e::console_request(host, cookie, "POST", "/api/clients/unpair", nlohmann::json {{"uuid", launching_uuid()}}.dump());
      EXPECT_EQ(answered.reply.body, R"({"status":true})") << answered.reply.raw;
      return answered.took;
    };
    const end_t ends[] {
      {"the console's unpair of that client while another stays paired", console_unpair, true},
      {"the client's own unpair while another stays paired", [&host] { return own_unpair(host); }, true},
      {"the console's Close", console("POST", "/api/apps/close", "{}")},
      {"the console's unpair of every client", console("POST", "/api/clients/unpair-all", "{}"), false, true},
      {"the client's own unpair", [&host] { return own_unpair(host); }},
    };
    bool first = true;
    bool other_paired = false;
    for (const auto &end : ends) {
      SCOPED_TRACE(end.name);
      std::filesystem::remove(app.trace);
      ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, locks_identity(), locks_uniqueid));
      if (end.another_stays && !other_paired) {
        ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, other_identity(), other_uniqueid));
        other_paired = true;
      }
      if (other_paired) {
        // A client paired beside another gets the reduced rights; the
        // launching one is given every right again.
        const auto granted = e2e::console_request(host, cookie, "POST", "/api/clients/update",
                                                  nlohmann::json {{"uuid", launching_uuid()}, {"name", launching_name}, {"perm", 0x071F1F00}}.dump());
        ASSERT_EQ(granted.reply.body, R"({"status":true})") << granted.reply.raw;
      }
      auto launched = std::async(std::launch::async, [&] { return launch_reply(host, "Slow"); });
      ASSERT_TRUE(test_support::wait_until([&] { return app.waiting(); }, 30s)) << host.out();
      if (first) {
        // Nothing the launch holds keeps a save or a read waiting.
        for (const auto &[method, target, body] : {std::tuple {"PATCH", "/api/config", R"({"console_probe_option":"1"})"},
                                                   std::tuple {"GET", "/api/apps", ""}}) {
          SCOPED_TRACE(target);
          const auto answered = e2e::console_request(host, cookie, method, target, body);
          EXPECT_EQ(answered.reply.status, 200) << answered.reply.raw;
          EXPECT_LT(answered.took, console_bound);
        }
        // Nor is a second launch from the console queued behind it.
        const auto second = e2e::console_request(host, cookie, "POST", "/api/apps/launch", slow_uuid_body);
        EXPECT_EQ(second.reply.status, 503) << second.reply.raw;
        // Told as busy, with the launch under way and its client.
        const auto said = nlohmann::json::parse(second.reply.body, nullptr, false);
        EXPECT_EQ(said.value("error", ""), std::string {"Another launch is starting: Slow, from Client "} + locks_uniqueid +
                                             "; try again once it has been answered")
          << second.reply.body;
        EXPECT_EQ(said.value("busy", false), true) << second.reply.body;
        EXPECT_LT(second.took, console_bound);
        first = false;
      }
      EXPECT_LT(end.end(), console_bound);
      const auto reply = wound_down(launched);
      EXPECT_NE(reply.find(proc_ended_words), std::string::npos) << reply;
      app.expect_ended(host);
      other_paired = other_paired && !end.unpairs_everyone;
    }

    // A launch from the console is one at a time with the clients' own: a
    // client's launch meanwhile is answered busy at once, and the Close
    // ends the console's launch as it ends a client's.
    std::filesystem::remove(app.trace);
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, locks_identity(), locks_uniqueid));
    auto console_launch = std::async(std::launch::async, [&] { return e2e::console_request(host, cookie, "POST", "/api/apps/launch", slow_uuid_body); });
    ASSERT_TRUE(test_support::wait_until([&] { return app.waiting(); }, 30s)) << host.out();
    const auto from = std::chrono::steady_clock::now();
    const auto busy = launch_reply(host, "Slow");
    EXPECT_LT(std::chrono::steady_clock::now() - from, console_bound);
    EXPECT_NE(busy.find("status_code=\"503\""), std::string::npos) << busy;
    EXPECT_NE(busy.find("Another launch is starting: Slow, from this console; try again once it has been answered"), std::string::npos) << busy;
    EXPECT_LT(console("POST", "/api/apps/close", "{}")(), console_bound);
    ASSERT_EQ(console_launch.wait_for(60s), std::future_status::ready) << "the console's launch was not answered within 60 s of its end";
    const auto answered = console_launch.get();
    EXPECT_EQ(answered.reply.status, 409) << answered.reply.raw;
    EXPECT_NE(answered.reply.body.find(proc_ended_words), std::string::npos) << answered.reply.body;
    app.expect_ended(host);
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

  // The host's stop (SIGTERM) and the console's restart during such a
  // prepare command end the launch the same way: its client hears that the
  // host ended it before the server goes, the stop exits as an orderly stop
  // does (without its watchdog), the restart's connection ends at once and
  // the host comes back.
  TEST_F(launch_locks_e2e, a_stop_or_restart_during_a_prepare_command_ends_the_launch) {
    const waiting_app_t app;
    start_desktop("640x480x24");
    if (HasFatalFailure() || IsSkipped()) {
      return;
    }
    struct end_t {
      const char *name;
      bool restart;  // else SIGTERM
    };
    for (const end_t end : {end_t {"SIGTERM", false}, end_t {"the console's restart", true}}) {
      SCOPED_TRACE(end.name);
      std::filesystem::remove(app.trace);
      e2e::stream_host_t host {"e2e-launch-stop", options_for(app.apps_json())};
      ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
      std::string cookie;
      ASSERT_NO_FATAL_FAILURE(e2e::console_login(host, cookie));
      ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, locks_identity(), locks_uniqueid));
      auto launched = std::async(std::launch::async, [&] { return launch_reply(host, "Slow"); });
      ASSERT_TRUE(test_support::wait_until([&] { return app.waiting(); }, 30s)) << host.out();
      if (end.restart) {
        // Not answered: its connection ends with the program.
        EXPECT_LT(e2e::console_request(host, cookie, "POST", "/api/restart", "{}").took, console_bound);
        const auto reply = wound_down(launched);
        EXPECT_NE(reply.find(proc_ended_words), std::string::npos) << "answered before the server went: " << reply;
        // The program that comes back says its version again; the one that
        // went ended the launch first.
        EXPECT_TRUE(host.wait_output("Quillmere version: ", 60s, 2)) << "the host did not come back\n" << host.out();
        app.expect_ended(host);
        EXPECT_TRUE(host.wait_serving()) << host.out();
        EXPECT_EQ(host.stop(), 0) << host.err();
      } else {
        EXPECT_EQ(host.stop(), 0) << host.err();
        const auto reply = wound_down(launched);
        EXPECT_NE(reply.find(proc_ended_words), std::string::npos) << "answered before the server went: " << reply;
        app.expect_ended(host);
      }
    }
  }

  // Applications whose end takes seconds, each body a script file: one
  // that ignores SIGTERM (its end is its 10 s exit time-out), one whose
  // undo command outlives its 15 s limit, and the next one, whose prepare
  // command writes the order file as that undo command does.
  struct ending_apps_t {
    std::filesystem::path dir {test_support::make_temp_dir("e2e-app-end")};
    std::filesystem::path order = dir / "order";

    ending_apps_t() {
      std::ofstream {dir / "stubborn.sh"} << "trap '' TERM\necho $$ > \"$0.pid\"\nexec sleep 600\n";
      std::ofstream {dir / "sleeper.sh"} << "echo $$ > \"$0.pid\"\nexec sleep 600\n";
      std::ofstream {dir / "mark.sh"} << "echo \"$1\" >> '" << order.string() << "'\n";
      std::ofstream {dir / "slow-undo.sh"} << "echo U-undo >> '" << order.string() << "'\nsleep 20\necho U-undo-done >> '" << order.string()
                                           << "'\n";
    }

    std::string script(const std::string &name, const std::string &argument = {}) const {
      return "/bin/sh " + (dir / name).string() + (argument.empty() ? "" : " " + argument);
    }

    std::string apps_json() const {
      const nlohmann::json apps {
        {"version", 2},
        {"apps", nlohmann::json::array({
                   {{"name", "Stubborn"}, {"uuid", stubborn}, {"exclude-global-prep-cmd", true}, {"exit-timeout", 10}, {"cmd", script("stubborn.sh")}},
                   {{"name", "Lingering"},
                    {"uuid", lingering},
                    {"exclude-global-prep-cmd", true},
                    {"cmd", script("sleeper.sh")},
                    {"prep-cmd", nlohmann::json::array({{{"do", script("mark.sh", "U-do")}, {"undo", script("slow-undo.sh")}}})}},
                   {{"name", "Next"},
                    {"uuid", next},
                    {"exclude-global-prep-cmd", true},
                    {"cmd", ""},
                    {"prep-cmd", nlohmann::json::array({{{"do", script("mark.sh", "Next-do")}}})}},
                 })},
      };
      return apps.dump();
    }

    pid_t pid(const std::string &name) const {
      pid_t found = -1;
      test_support::wait_until([&] {
        const auto text = file_text(dir / (name + ".pid"));
        if (!text.empty() && text.back() == '\n') {
          found = static_cast<pid_t>(std::stol(text));
        }
        return found > 0;
      }, 10s);
      return found;
    }

    static constexpr const char *stubborn = "5A6B7C8D-0000-4000-8000-0000000000B1";
    static constexpr const char *lingering = "5A6B7C8D-0000-4000-8000-0000000000B2";
    static constexpr const char *next = "5A6B7C8D-0000-4000-8000-0000000000B3";
  };

  std::string uuid_body(const char *uuid) {
    return nlohmann::json {{"uuid", uuid}}.dump();
  }

  // Nothing waits for an application's end: the last client's GameStream
  // /unpair while an application that ignores SIGTERM runs lets every
  // other request through (the plain port, the console, a second client's
  // pairing), and a launch meanwhile is told at once that the previous
  // application is still closing; four Closes during an end are answered
  // at once, the later ones that it is closing, and the console's work
  // lane stays free; an undo command past its limit keeps every launch
  // from starting until it is gone, so it never acts after the next
  // application's prepare command.
  TEST_F(launch_locks_e2e, an_applications_end_holds_nothing_and_comes_before_the_next_launch) {
    const ending_apps_t apps;
    start_desktop("640x480x24");
    if (HasFatalFailure() || IsSkipped()) {
      return;
    }
    e2e::stream_host_t host {"e2e-app-end", options_for(apps.apps_json())};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    std::string cookie;
    ASSERT_NO_FATAL_FAILURE(e2e::console_login(host, cookie));
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, locks_identity(), locks_uniqueid));
    const auto closing_refused = [&](const char *what, const e2e::timed_reply_t &answered) {
      SCOPED_TRACE(what);
      EXPECT_EQ(answered.reply.status, 503) << answered.reply.raw;
      EXPECT_NE(answered.reply.body.find("The previous application is still closing"), std::string::npos) << answered.reply.body;
      EXPECT_LT(answered.took, console_bound);
    };

    // The last client's unpair during a 10 s end.
    ASSERT_EQ(e2e::console_request(host, cookie, "POST", "/api/apps/launch", uuid_body(apps.stubborn)).reply.status, 200) << host.out();
    const pid_t stubborn = apps.pid("stubborn.sh");
    ASSERT_GT(stubborn, 0) << "the application did not start\n" << host.out();
    EXPECT_LT(own_unpair(host), console_bound);
    {
      const auto from = std::chrono::steady_clock::now();
      const auto reply = test_support::gamestream_get(host.base(), false, nullptr, "/serverinfo");
      EXPECT_NE(reply.body.find("<hostname>"), std::string::npos) << reply.raw;
      EXPECT_LT(std::chrono::steady_clock::now() - from, console_bound) << "the plain port's /serverinfo";
    }
    const auto status = e2e::console_request(host, cookie, "GET", "/api/auth/status");
    EXPECT_EQ(status.reply.status, 200) << status.reply.raw;
    EXPECT_LT(status.took, console_bound) << "the console's status";
    {
      const auto prompts = host.count("Please insert pin: ");
      test_support::pairing_client_t client {host.base(), other_identity(), other_uniqueid, std::string {"Client "} + other_uniqueid, "4711"};
      const auto from = std::chrono::steady_clock::now();
      auto first = std::async(std::launch::async, [&] { return client.getservercert(); });
      ASSERT_TRUE(host.wait_output("Please insert pin: ", 20s, prompts + 1)) << host.out();
      EXPECT_LT(std::chrono::steady_clock::now() - from, console_bound) << "the second client's pairing request waited for the end";
      ASSERT_TRUE(host.write_line("4711"));
      ASSERT_EQ(first.get().status_code, 200);
      ASSERT_TRUE(client.finish());
    }
    closing_refused("the console's launch", e2e::console_request(host, cookie, "POST", "/api/apps/launch", uuid_body(apps.next)));
    {
      const auto from = std::chrono::steady_clock::now();
      const auto reply = launch_reply(host, "Next", other_identity(), other_uniqueid);
      EXPECT_LT(std::chrono::steady_clock::now() - from, console_bound) << "the client's launch";
      EXPECT_NE(reply.find("The previous application is still closing"), std::string::npos) << reply;
    }
    EXPECT_TRUE(e2e::process_running(stubborn)) << "the end was over before the requests above; they prove nothing";
    ASSERT_TRUE(test_support::wait_until([&] { return !e2e::process_running(stubborn); }, 30s))
      << "the application that ignores SIGTERM outlived its exit time-out\n" << host.out();
    // The end goes on a moment after its process is gone (the rest of the
    // group, the record): launches are refused until then.
    const auto launch_once_ended = [&](const char *uuid) {
      return test_support::wait_until(
        [&] { return e2e::console_request(host, cookie, "POST", "/api/apps/launch", uuid_body(uuid)).reply.status == 200; }, 10s);
    };

    // Four Closes during an end whose undo command outlives its limit.
    ASSERT_TRUE(launch_once_ended(apps.lingering)) << host.out();
    ASSERT_GT(apps.pid("sleeper.sh"), 0) << host.out();
    std::vector<std::future<e2e::timed_reply_t>> closes;
    for (int close = 0; close < 4; ++close) {
      closes.push_back(std::async(std::launch::async, [&] { return e2e::console_request(host, cookie, "POST", "/api/apps/close", "{}"); }));
    }
    int told_closing = 0;
    for (auto &close : closes) {
      const auto answered = close.get();
      EXPECT_EQ(answered.reply.status, 200) << answered.reply.raw;
      EXPECT_LT(answered.took, console_bound) << "a Close waited for the end";
      told_closing += answered.reply.body.find("The application is already closing") != std::string::npos;
    }
    EXPECT_EQ(told_closing, 3) << "one Close starts the end, the others hear that it runs";
    ASSERT_TRUE(test_support::wait_until([&] { return file_text(apps.order) == "U-do\nU-undo\n"; }, 20s)) << file_text(apps.order);
    const auto logs = e2e::console_request(host, cookie, "GET", "/api/logs");
    EXPECT_EQ(logs.reply.status, 200);
    EXPECT_LT(logs.took, console_bound) << "the console's work lane waited for the end";
    ASSERT_TRUE(host.wait_output("Undo command timed out after 15 seconds", 40s)) << host.out();
    EXPECT_EQ(file_text(apps.order), "U-do\nU-undo\n") << "the undo command ended before its limit";
    closing_refused("a launch while the undo command outlives its limit",
                    e2e::console_request(host, cookie, "POST", "/api/apps/launch", uuid_body(apps.next)));
    ASSERT_TRUE(test_support::wait_until([&] { return file_text(apps.order) == "U-do\nU-undo\nU-undo-done\n"; }, 30s)) << file_text(apps.order);
    // Its shell may take a moment more to exit.
    EXPECT_TRUE(launch_once_ended(apps.next)) << host.out();
    EXPECT_EQ(file_text(apps.order), "U-do\nU-undo\nU-undo-done\nNext-do\n");
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

  // Whether the process has ended (a zombie counts: nothing of it runs).
  bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) {
      return true;
    }
    const auto stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
  }

  // What ends with the application's own limits rather than the host's: a
  // prepare command that fails ends its whole group and its client hears
  // why; a stop while an application that ignores SIGTERM runs with a 10 s
  // undo among three waits for its end (exit-timeout, then SIGKILL) and
  // every undo command, last first, and exits 0 instead of the watchdog's
  // forced end.
  TEST_F(launch_locks_e2e, an_ending_gets_the_time_of_its_application_s_own_limits) {
    const std::filesystem::path dir {test_support::make_temp_dir("e2e-app-limits")};
    const auto trace = dir / "trace";
    const auto late = dir / "late.fifo";
    ASSERT_EQ(::mkfifo(late.c_str(), 0600), 0);
    const auto failing = script(dir, "failing.sh",
                                "(echo > {dir}/ready; read x < {dir}/late.fifo; echo late >> {dir}/trace) &\n"
                                "while [ ! -e {dir}/ready ]; do sleep 0.01; done\nexit 3\n");
    const auto stubborn = script(dir, "stubborn.sh", "trap '' TERM\necho $$ > {dir}/main.pid\nexec sleep 646\n");
    const auto undo = [&](const std::string &word, const std::string &before) {
      return nlohmann::json {{"do", "true"}, {"undo", "sh -c \"" + before + "echo " + word + " >> " + trace.string() + "\""}};
    };
    const nlohmann::json apps {
      {"version", 2},
      {"apps", nlohmann::json::array({{{"name", "Failing"},
                                       {"uuid", "5A6B7C8D-0000-4000-8000-0000000000A2"},
                                       {"exclude-global-prep-cmd", true},
                                       {"cmd", "sleep 647"},
                                       {"prep-cmd", nlohmann::json::array({{{"do", failing}, {"undo", ""}}})}},
                                      {{"name", "Stubborn"},
                                       {"uuid", "5A6B7C8D-0000-4000-8000-0000000000A3"},
                                       {"exclude-global-prep-cmd", true},
                                       {"cmd", stubborn},
                                       {"exit-timeout", 2},
                                       {"prep-cmd", nlohmann::json::array({undo("undo1", ""), undo("undo2", ""), undo("undo3", "sleep 10; ")})}}})},
    };
    start_desktop("640x480x24");
    if (HasFatalFailure() || IsSkipped()) {
      return;
    }
    e2e::stream_host_t host {"e2e-app-limits", options_for(apps.dump())};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, locks_identity(), locks_uniqueid));

    const auto refused = launch_reply(host, "Failing");
    EXPECT_NE(refused.find("The prepare command sh ended with exit code 3"), std::string::npos) << refused;
    EXPECT_FALSE(fifo_has_reader(late)) << "the failed prepare command's background child outlived its launch";

    const auto started = launch_reply(host, "Stubborn");
    ASSERT_NE(started.find("status_code=\"200\""), std::string::npos) << started;
    ASSERT_TRUE(test_support::wait_until([&] { return !file_text(dir / "main.pid").empty(); }, 30s)) << host.out();
    const pid_t main_pid = std::stoi(file_text(dir / "main.pid"));
    EXPECT_EQ(host.process().stop(60s), 0) << host.err();
    EXPECT_EQ(file_text(trace), "undo3\nundo2\nundo1\n") << "every undo command, last first\n" << host.out();
    EXPECT_TRUE(process_gone(main_pid)) << "the application that ignores SIGTERM outlived the host";
    EXPECT_EQ(host.count("Forcing shutdown"), 0u) << host.out();
  }

  TEST(launch_locks_e2e_headless, a_launch_with_nothing_to_capture_says_so) {
    e2e::stream_host_options_t options;
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "GAMESCOPE_WAYLAND_DISPLAY"};
    options.settings = {"stream_audio=false", "enable_input_only_mode=true"};
    e2e::stream_host_t host {"e2e-nothing-to-capture", options};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.wait_output("Fatal: There is nothing to capture", 60s)) << host.out();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, locks_identity(), locks_uniqueid));
    // A Remote Input stream's picture is a placeholder, but it goes through
    // an encoder as a video stream's does: refused alike, not accepted to
    // end once its client connects.
    struct row_t {
      const char *name;
      const char *title;  // from the application list, or
      const char *appuuid;  // asked for by uuid
    };
    const row_t rows[] {
      {"a video launch", "Desktop", ""},
      {"the listed Remote Input", "Remote Input", ""},
      {"the built-in input-only application", "", "8CB5C136-DA67-4F99-B4A1-F9CD35005CF4"},
      {"Remote Monitor", "Remote Monitor", ""},
    };
    for (const auto &row : rows) {
      for (int launch = 1; launch <= 2; ++launch) {
        SCOPED_TRACE(std::string {row.name} + ", launch " + std::to_string(launch));
        const auto reply = *row.title ? launch_reply(host, row.title) : launch_reply_by_uuid(host, row.appuuid);
        EXPECT_NE(reply.find("status_code=\"503\""), std::string::npos) << reply;
        EXPECT_NE(reply.find("There is nothing to capture on the host"), std::string::npos) << reply;
        EXPECT_NE(reply.find("streams need the host started in a desktop session"), std::string::npos) << reply;
      }
    }
    // Nothing was claimed: the list still offers what it did, and no Resume.
    std::set<std::string> titles;
    for (const auto &app : test_support::parse_xml(
           test_support::gamestream_get(host.https_port(), true, &locks_identity(), "/applist", {{"uniqueid", locks_uniqueid}}).body)
           .root.children) {
      if (const auto *title = app.child("AppTitle")) {
        titles.insert(title->text);
      }
    }
    for (const char *title : {"Desktop", "Remote Input", "Remote Monitor"}) {
      EXPECT_TRUE(titles.contains(title)) << title;
    }
    EXPECT_FALSE(titles.contains("Disconnect Monitor"));
    EXPECT_FALSE(titles.contains("Resume"));
    // The probe's fatal lines were said at start-up, not again per launch.
    EXPECT_EQ(host.count("Fatal: There is nothing to capture"), 1u) << host.out();
    EXPECT_EQ(host.count("Fatal: Unable to initialize a working video encoder"), 1u) << host.out();
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

}  // namespace
