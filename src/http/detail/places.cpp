// The connection caps' choice of who gives way (see server.h).
#include "http/detail/places.h"

#include <tuple>
#include <unordered_map>

namespace http::server::detail {

  namespace {

    struct group_count_t {
      std::size_t places = 0;
      // Connections without credentials (closing ones aside), protected or
      // not: what the strangers' shares bound.
      std::size_t stranger_places = 0;
      // Unprotected ones that are neither closing nor kept-alive: what a
      // group's standing counts.
      std::size_t waiting = 0;
      std::uint32_t stalls = 0;
    };

  }  // namespace

  // A reply a stranger takes keeps its place only within the stranger's
  // allowance: so long from the accept, so many requests, and while
  // strangers hold no more than their shares (per group and in all). Past
  // it a stranger's reading, at any pace, holds nothing a newcomer may not
  // take, so a peer that reads just fast enough keeps no place. A request
  // in its handler, and a credentialed peer's reply that moves, always
  // keep theirs.
  //
  // A newcomer over its address's cap takes the place of that address's
  // oldest closing connection, else its oldest unprotected one that is not
  // kept-alive, else its oldest kept-alive one. On a full server it takes
  // the place of the oldest closing connection, else of a stranger's
  // kept-alive one (an idle wait costs its peer nothing to hold, so any
  // newcomer may take it: the group with most recent stalls, then most
  // places, first; the longest idle first), else of the unprotected one
  // whose group stands worst (past its allowance first, then most recent
  // stalls, then most such connections, then the oldest) when that group
  // stands worse than the newcomer's own (stalls, then such connections)
  // or is the newcomer's own group holding more than its strangers'
  // share (so a flood from the newcomer's own /64 never holds more than
  // its share against the group's other devices), else, when the
  // newcomer's group has no recent stalls and no stranger holds a place,
  // of the oldest credentialed kept-alive connection of the group that
  // holds most places, when that holds more than the newcomer's; so the
  // owner's own newcomers never push out the owner's open tab under a
  // flood.
  place_choice_t choose_place(const std::vector<place_t> &open, const std::string &address, const std::string &group, clock_t::time_point now,
                              const place_rules_t &rules, const std::function<std::uint32_t(const std::string &group)> &stalls) {
    place_choice_t choice;
    if (rules.max_connections == 0 && rules.max_per_address == 0) {
      choice.admitted = true;
      return choice;
    }
    std::unordered_map<std::string, group_count_t> groups;
    const auto count_of = [&](const std::string &g) -> group_count_t & {
      auto [it, added] = groups.try_emplace(g);
      if (added) {
        it->second.stalls = stalls(g);
      }
      return it->second;
    };
    std::size_t strangers = 0;
    std::size_t of_address = 0;
    for (const auto &p : open) {
      auto &count = count_of(p.group);
      ++count.places;
      if (!p.credentialed && p.phase != phase_e::closing) {
        ++count.stranger_places;
        ++strangers;
      }
      of_address += p.address == address ? 1 : 0;
    }
    const auto within_allowance = [&](const place_t &p) {
      if (p.credentialed) {
        return true;
      }
      const auto &count = groups.at(p.group);
      const bool over_share = (rules.max_stranger_places_per_group != 0 && count.stranger_places > rules.max_stranger_places_per_group) ||
                              (rules.max_stranger_places != 0 && strangers > rules.max_stranger_places);
      return !over_share && p.requests <= rules.stranger_requests && now - p.opened < rules.stranger_time;
    };
    const auto is_protected = [&](const place_t &p) {
      return p.phase == phase_e::request || (p.phase == phase_e::writing && now - p.phase_since < rules.write_stall && within_allowance(p));
    };
    std::vector<bool> protected_places(open.size());
    for (std::size_t i = 0; i < open.size(); ++i) {
      const auto &p = open[i];
      protected_places[i] = is_protected(p);
      if (!protected_places[i] && p.phase != phase_e::closing && !p.kept_alive) {
        ++groups.at(p.group).waiting;
      }
    }
    const group_count_t mine = count_of(group);
    const std::pair my_standing {mine.stalls, mine.waiting};

    // Closing ones first (the oldest). On a full server strangers'
    // kept-alive ones next; over an address's cap those that are not
    // kept-alive come before them. Among those that are not kept-alive,
    // past their allowance first, by their group's stalls and waiting
    // ones; among kept-alive ones, those without credentials before those
    // with, by their group's stalls and places; the oldest last.
    using rank_t = std::tuple<bool, int, bool, std::uint32_t, std::size_t, clock_t::duration>;
    const auto pick = [&](bool idle_strangers_first, auto eligible) -> std::optional<std::size_t> {
      std::optional<std::size_t> victim;
      rank_t worst {};
      for (std::size_t i = 0; i < open.size(); ++i) {
        const auto &p = open[i];
        if (protected_places[i] || (p.kept_alive && p.credentialed && strangers != 0) || !eligible(p)) {
          continue;
        }
        const auto &count = groups.at(p.group);
        rank_t rank;
        if (p.phase == phase_e::closing) {
          rank = {true, 0, false, 0, 0, now - p.phase_since};
        } else if (!p.kept_alive) {
          rank = {false, 2, !within_allowance(p), count.stalls, count.waiting, now - p.opened};
        } else {
          rank = {false, p.credentialed ? 0 : (idle_strangers_first ? 3 : 1), false, count.stalls, count.places, now - p.phase_since};
        }
        if (!victim || rank > worst) {
          victim = i;
          worst = rank;
        }
      }
      return victim;
    };

    if (rules.max_per_address != 0 && of_address >= rules.max_per_address) {
      choice.why = "too many connections";
      choice.victim = pick(false, [&](const place_t &p) {
        return p.address == address;
      });
    } else if (rules.max_connections != 0 && open.size() >= rules.max_connections) {
      choice.why = "too many connections to the server";
      const bool own_group_over_share = rules.max_stranger_places_per_group != 0 && mine.stranger_places > rules.max_stranger_places_per_group;
      choice.victim = pick(true, [&](const place_t &p) {
        if (p.phase == phase_e::closing || (p.kept_alive && !p.credentialed)) {
          return true;
        }
        const auto &count = groups.at(p.group);
        if (!p.kept_alive) {
          return std::pair {count.stalls, count.waiting} > my_standing || (own_group_over_share && p.group == group && !p.credentialed);
        }
        return mine.stalls == 0 && count.places > mine.places;
      });
    } else {
      choice.admitted = true;
      return choice;
    }
    choice.admitted = choice.victim.has_value();
    return choice;
  }

}  // namespace http::server::detail
