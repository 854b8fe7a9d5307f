// Session history: a record of every stream session in an SQLite database
// beside the primary state file: a row per session, a sample of its
// statistics every 2 seconds, the events derived from them, and a verdict.
//
//   database.h  the file, its settings, schema and migrations, init
//   writer.h    the commands, queues and thread that alone write the file
//   sampler.h   the registry of recorded sessions and the sampler thread
//   queries.h   the web console's reads
#pragma once

#include "session_history/database.h"
#include "session_history/queries.h"
#include "session_history/records.h"
#include "session_history/sampler.h"
#include "session_history/writer.h"

namespace session_history {

  // Stores new settings (the configuration reload) and opens or closes the
  // history to match them; takes lifecycle_mutex.
  void apply_settings(bool enabled, std::int32_t ttl_days, std::uint64_t db_size_limit_bytes);

  // Stops the sampler and the writer and forgets the database path; takes
  // lifecycle_mutex.
  void shutdown();

}  // namespace session_history
