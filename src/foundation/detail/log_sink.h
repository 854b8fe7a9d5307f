// The asynchronous sink shared by the logging .cpp files (Boost.Log lives
// only here and in them).
#pragma once

#include <atomic>

#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/formatting_ostream.hpp>
#include <boost/shared_ptr.hpp>

#include "log_queue.h"

namespace logging {

  using text_sink_t = boost::log::sinks::asynchronous_sink<boost::log::sinks::text_ostream_backend, locked_fifo_queue>;

  // The running sink; empty while logging is not running. Written only by
  // init/deinit on the start-up thread.
  extern boost::shared_ptr<text_sink_t> sink;

  // True while `sink` is registered in the core; records made outside that
  // window are written straight to standard error instead.
  extern std::atomic<bool> sink_running;

  // Writes the line of one record; runs on the sink's feeding thread.
  void format_record(const boost::log::record_view &rec, boost::log::formatting_ostream &strm);

  // Installs the severity filter, formatter, exception handler and
  // auto-flush on a built sink.
  void configure_sink(text_sink_t &s, int min_level);

}  // namespace logging
