#pragma once
// The process-wide io_context and the thread pool that runs it: one thread per
// CPU the process may run on, so `taskset -c 0` means one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "halvec/base/context.h"

namespace halvec {

namespace asio = boost::asio;

asio::io_context& IoContext();

// A new strand on the process io_context: every connection, room and timer task
// runs on one of its own.
inline asio::strand<asio::io_context::executor_type> NewStrand() { return asio::make_strand(IoContext()); }

// Number of CPUs in this process's affinity mask (at least 1).
unsigned AllowedCpus();

// Threads that run the process's io_contexts (set by RunIoThreads; 0 until
// then): a fan-out serves the subscribers it wakes in at most this many turns
// at once, AllowedCpus() when it is 0.
unsigned IoThreadCount();
void SetIoThreadCount(unsigned n);

// Done when the server stops (a SIGTERM or SIGINT): every listener watches it,
// closes its acceptor and ends its accept loop without an error.
const Context& StopContext();

// Runs IoContext() on AllowedCpus() threads (the calling thread included) until
// the context stops. Work guards keep it alive while nothing is pending.
void RunIoThreads();

}  // namespace halvec
