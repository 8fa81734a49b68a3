#pragma once
// The process-wide io_context and the thread pool that runs it: one thread per
// CPU the process may run on, so `taskset -c 0` means one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace halvec {

namespace asio = boost::asio;

asio::io_context& IoContext();

// A new strand on the process io_context: every connection, room and timer task
// runs on one of its own.
inline asio::strand<asio::io_context::executor_type> NewStrand() { return asio::make_strand(IoContext()); }

// Number of CPUs in this process's affinity mask (at least 1).
unsigned AllowedCpus();

// True while the process runs its io_context on one thread (set by
// RunIoThreads when it has one CPU): subscribers woken by a fan-out are then
// served one turn at a time, not by as many turns at once as there are CPUs.
bool SingleIoThread();
void SetSingleIoThread(bool single);

// Runs IoContext() on AllowedCpus() threads (the calling thread included) until
// the context stops. Work guards keep it alive while nothing is pending.
void RunIoThreads();

}  // namespace halvec
