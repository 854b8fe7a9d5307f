// Who gives way on a full server, shown on snapshots at chosen times: a
// stranger's reply keeps its place only within its allowance (time from the
// accept, requests, its group's and all strangers' shares), a credentialed
// reply that moves keeps it for good, and an owner's logged-in kept-alive
// connection is not taken for the owner's own newcomers while strangers
// hold places; a stranger's idle kept-alive connection is any newcomer's
// to take, and a group over its share gives way to its own newcomers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http/detail/places.h"

namespace places_test {

  using namespace std::chrono_literals;
  namespace d = http::server::detail;
  using d::phase_e;

  const d::clock_t::time_point t0 {std::chrono::hours {1}};

  // A connection `age` old (since its accept) whose last progress or phase
  // change was `idle` ago.
  d::place_t place(const std::string &address, phase_e phase, d::clock_t::duration age, d::clock_t::duration idle, std::size_t requests,
                   bool kept_alive, bool credentialed, const std::string &group = {}) {
    return {.address = address,
            .group = group.empty() ? address : group,
            .phase = phase,
            .phase_since = t0 - idle,
            .opened = t0 - age,
            .requests = requests,
            .kept_alive = kept_alive,
            .credentialed = credentialed};
  }

  // A stranger's reply that moved 100 ms ago.
  d::place_t stranger_reading(const std::string &address, d::clock_t::duration age, std::size_t requests = 1, const std::string &group = {}) {
    return place(address, phase_e::writing, age, 100ms, requests, false, false, group);
  }

  d::place_t owner_tab(const std::string &address) {
    return place(address, phase_e::waiting, 60s, 1s, 5, true, true);
  }

  struct case_t {
    const char *name;
    d::place_rules_t rules;
    std::vector<d::place_t> open;
    std::string newcomer;
    std::string newcomer_group;  // empty: its address
    std::map<std::string, std::uint32_t> stalls;
    int victim;  // index into open; -1: refused; -2: admitted without a victim
  };

  d::place_rules_t full_at(std::size_t places, std::size_t per_group = 0, std::size_t in_all = 0) {
    return {.max_connections = places, .max_stranger_places_per_group = per_group, .max_stranger_places = in_all};
  }

  void expect_choices(const std::vector<case_t> &cases) {
    for (const auto &c : cases) {
      const auto choice = d::choose_place(c.open, c.newcomer, c.newcomer_group.empty() ? c.newcomer : c.newcomer_group, t0, c.rules,
                                          [&c](const std::string &group) {
                                            const auto it = c.stalls.find(group);
                                            return it == c.stalls.end() ? 0u : it->second;
                                          });
      const int got = choice.victim ? static_cast<int>(*choice.victim) : (choice.admitted ? -2 : -1);
      EXPECT_EQ(got, c.victim) << c.name;
      EXPECT_EQ(choice.admitted, c.victim != -1) << c.name;
    }
  }

  TEST(places, a_strangers_reading_keeps_its_place_only_within_its_allowance) {
    expect_choices({
      {"a young reply that moves stays", full_at(2), {stranger_reading("10.0.0.1", 1s), stranger_reading("10.0.0.2", 2s)}, "10.0.0.9", {}, {}, -1},
      {"past its time it gives way, though it moves", full_at(2), {stranger_reading("10.0.0.1", 1s), stranger_reading("10.0.0.2", 5s)},
       "10.0.0.9", {}, {}, 1},
      {"past its requests it gives way", full_at(2), {stranger_reading("10.0.0.1", 1s, 9), stranger_reading("10.0.0.2", 1s, 8)}, "10.0.0.9", {}, {},
       0},
      {"a credentialed reply that moves stays at any age", full_at(1), {place("10.0.0.1", phase_e::writing, 1h, 100ms, 500, false, true)},
       "10.0.0.9", {}, {}, -1},
      {"a reply that has not moved for a second gives way", full_at(1), {place("10.0.0.1", phase_e::writing, 1s, 1500ms, 1, false, true)},
       "10.0.0.9", {}, {}, 0},
      {"a stranger's request in its handler stays", full_at(1), {place("10.0.0.1", phase_e::request, 1h, 1h, 1, false, false)}, "10.0.0.9", {},
       {}, -1},
      {"room left: admitted", full_at(3), {stranger_reading("10.0.0.1", 1s)}, "10.0.0.9", {}, {}, -2},
    });
  }

  // Three readers of one /64 (three addresses) and one of another: over a
  // share of two per group the /64's readers give way, the other's stays;
  // over a share of three in all every stranger's does, the one past its
  // allowance or of the group that stands worst first.
  TEST(places, strangers_hold_a_bounded_share_per_group_and_in_all) {
    const std::vector<d::place_t> readers {
      stranger_reading("fd00::1", 1s, 1, "fd00::/64"),
      stranger_reading("fd00::2", 2s, 1, "fd00::/64"),
      stranger_reading("fd00::3", 1s, 1, "fd00::/64"),
      stranger_reading("10.0.0.5", 3s),
    };
    expect_choices({
      {"within both shares", full_at(4, 3, 4), readers, "10.0.0.9", {}, {}, -1},
      {"a /64 over its share: its reader opened first", full_at(4, 2, 0), readers, "10.0.0.9", {}, {}, 1},
      {"a newcomer of that /64 takes its own group's oldest, not the other's", full_at(4, 2, 0), readers, "fd00::7", "fd00::/64", {}, 1},
      {"strangers over their share in all: the worst group's oldest", full_at(4, 0, 3), readers, "10.0.0.9", {}, {}, 1},
      {"the group with recent stalls first", full_at(4, 0, 3), readers, "10.0.0.9", {}, {{"10.0.0.5", 1}}, 3},
    });
  }

  // The owner's logged-in tab on 10.0.0.1 and a full server: the owner's
  // newcomers take a stranger's place or none, never the tab, while any
  // stranger holds one; without strangers the tab may give way to a
  // newcomer from a group holding fewer places.
  TEST(places, a_logged_in_kept_alive_connection_stays_while_strangers_hold_places) {
    const auto stranger_tab = place("10.0.0.1", phase_e::waiting, 60s, 1s, 5, true, false);
    expect_choices({
      {"strangers' young replies: the owner's newcomer is refused", full_at(3), {owner_tab("10.0.0.1"), owner_tab("10.0.0.1"), stranger_reading("10.0.0.2", 1s)},
       "10.0.0.3", {}, {}, -1},
      {"a stranger past its allowance gives way", full_at(3), {owner_tab("10.0.0.1"), owner_tab("10.0.0.1"), stranger_reading("10.0.0.2", 9s)},
       "10.0.0.1", {}, {}, 2},
      {"no strangers: a logged-in tab of the group with most gives way", full_at(3),
       {owner_tab("10.0.0.1"), owner_tab("10.0.0.1"), place("10.0.0.2", phase_e::writing, 1s, 10ms, 1, false, true)}, "10.0.0.3", {}, {}, 0},
      {"a kept-alive one without credentials before a logged-in one", full_at(3),
       {owner_tab("10.0.0.1"), stranger_tab, place("10.0.0.2", phase_e::writing, 1s, 10ms, 1, false, true)}, "10.0.0.3", {}, {}, 1},
      {"over the address's cap its own logged-in tab stays", {.max_per_address = 2}, {owner_tab("10.0.0.1"), owner_tab("10.0.0.1"), stranger_reading("10.0.0.2", 1s)},
       "10.0.0.1", {}, {}, -1},
      {"over the address's cap its closing one goes first", {.max_per_address = 2},
       {owner_tab("10.0.0.1"), place("10.0.0.1", phase_e::closing, 2s, 1s, 1, false, true)}, "10.0.0.1", {}, {}, 1},
    });
  }

  // A stranger answered and waiting idle for its next request costs its
  // peer nothing to hold: on a full server any newcomer takes such a place
  // (after a closing one), whatever the newcomer's stalls or places, the
  // group with most stalls, then most places, then the longest idle
  // first. Seen failing before: the owner's address, holding a place as
  // each flood address did, or with a stall of its own, was refused.
  TEST(places, a_strangers_idle_kept_alive_connection_is_any_newcomers_to_take) {
    const auto idle = [](const std::string &address, d::clock_t::duration since, const std::string &group = {}) {
      return place(address, phase_e::waiting, 10s, since, 1, true, false, group);
    };
    const std::vector<d::place_t> flood {idle("10.0.0.1", 1s), idle("10.0.0.2", 3s), idle("10.0.0.3", 2s)};
    const auto waiting_head = place("10.0.0.4", phase_e::waiting, 1s, 1s, 0, false, false);
    expect_choices({
      {"a newcomer holding as many places as each: the longest idle", full_at(3), flood, "10.0.0.1", {}, {}, 1},
      {"a newcomer with recent stalls all the same", full_at(3), flood, "10.0.0.9", {}, {{"10.0.0.9", 3}}, 1},
      {"the group with recent stalls before the longest idle", full_at(3), flood, "10.0.0.9", {}, {{"10.0.0.3", 1}}, 2},
      {"the group holding most places before the longest idle", full_at(4),
       {idle("fd00::1", 1s, "fd00::/64"), idle("10.0.0.2", 3s), idle("fd00::2", 1s, "fd00::/64"), owner_tab("10.0.0.7")}, "10.0.0.7", {}, {}, 0},
      {"before a waiting head of a group standing worse", full_at(4), {waiting_head, idle("10.0.0.1", 1s), idle("10.0.0.2", 1s), idle("10.0.0.3", 1s)},
       "10.0.0.9", {}, {{"10.0.0.4", 2}}, 1},
      {"a closing one still first", full_at(2), {idle("10.0.0.1", 3s), place("10.0.0.2", phase_e::closing, 1s, 10ms, 1, false, false)}, "10.0.0.9",
       {}, {}, 1},
      {"the owner's logged-in tab is not one of them", full_at(2), {owner_tab("10.0.0.7"), stranger_reading("10.0.0.1", 1s)}, "10.0.0.9", {}, {}, -1},
      {"over an address's cap its waiting head goes before its idle one", {.max_per_address = 2}, {idle("10.0.0.4", 3s), waiting_head}, "10.0.0.4",
       {}, {}, 1},
    });
  }

  // A group over its strangers' share gives way to its own newcomers (a
  // /64 that floods holds no more than its share against the group's other
  // devices), its oldest first; within the share it does not, and a
  // credentialed connection of the group is not among them. A closing
  // connection counts in no stranger's share: one reader of the group and
  // a closing one keep within a share of one.
  TEST(places, a_group_over_its_share_gives_way_to_its_own_newcomers) {
    const std::string g = "fd00::/64";
    const std::vector<d::place_t> neighbours {
      stranger_reading("fd00::1", 2s, 1, g),
      stranger_reading("fd00::2", 3s, 1, g),
      stranger_reading("fd00::3", 1s, 1, g),
    };
    auto with_owner = neighbours;
    with_owner[1] = place("fd00::2", phase_e::writing, 3s, 100ms, 1, false, true, g);
    expect_choices({
      {"over its share: its oldest", full_at(3, 2), neighbours, "fd00::7", g, {}, 1},
      {"within its share: refused", full_at(3, 3), neighbours, "fd00::7", g, {}, -1},
      {"a credentialed reply of the group stays", full_at(3, 1), with_owner, "fd00::7", g, {}, 0},
      {"a closing one counts in no share", {.max_per_address = 1, .max_stranger_places_per_group = 1},
       {place("fd00::1", phase_e::closing, 1s, 10ms, 1, false, false, g), stranger_reading("fd00::2", 1s, 1, g)}, "fd00::2", g, {}, -1},
    });
  }

}  // namespace places_test
