// The process's use of glibc's allocator over a long life of sessions: a
// bounded number of malloc arenas, and the free pages of every arena handed
// back to the system when the last session ends.
#pragma once

namespace allocator {

  // The most malloc arenas the process uses. glibc otherwise adds one
  // whenever a thread meets contention on the existing ones (up to eight per
  // core), and each keeps free memory of its own: a session starts a dozen
  // threads and its encoder more, so a host that streams often ends with
  // one arena per thread it ran at a busy moment. malloc_trim gives back the
  // free memory inside an arena but not the free top of an arena's heap,
  // which glibc keeps up to twice the largest block it ever mapped apart, so
  // each arena may keep some tens of MB. Four: two kept less (some 30 MB),
  // but leave four clients' encoder threads two locks to meet on.
  inline constexpr int arena_limit = 4;

  // Sets the allocator's bounds. Once, at start-up, before any thread starts:
  // an arena is chosen when a thread first allocates.
  void set_bounds();

  // Hands the free pages of every arena back to the system (what a session's
  // frames, packets and encoder left free inside them). It holds each
  // arena's lock while it walks it: called when no session streams.
  void give_back_free_memory();

}  // namespace allocator
