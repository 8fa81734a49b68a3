#pragma once
// The process's io_contexts and the threads that run them. The server runs one
// io_context per CPU the process may run on (`taskset -c 0` means one), each on
// a thread of its own, and spreads its connections over them: a connection's
// reads, writes and timers then stay on one thread, and no two threads share a
// scheduler's queue or its reactor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>

#include "halvec/base/context.h"

namespace halvec {

namespace asio = boost::asio;

// The first io_context: the process-wide tasks (signals, lookups, the summary)
// run on it. Until UseIoContexts is called it is the only one.
asio::io_context& IoContext();

// Makes the process run n io_contexts (at least 1): main does, with
// AllowedCpus(), before the first strand is made. Tests that never call it run
// everything on IoContext() alone; a test that called it for more goes back to
// that one with UseIoContexts(1) (the others stay, idle, for strands that
// still point at them).
void UseIoContexts(unsigned n);

// The number of io_contexts in use, and the i-th of them (IoContextAt(0) is
// IoContext()).
std::size_t IoContextCount();
asio::io_context& IoContextAt(std::size_t i);

// The io_context that the next connection, room or timer task goes to: each in
// turn.
asio::io_context& NextIoContext();

// A new strand on the next io_context: every connection, room and timer task
// runs on one of its own.
inline asio::strand<asio::io_context::executor_type> NewStrand() { return asio::make_strand(NextIoContext()); }

// Number of CPUs in this process's affinity mask (at least 1).
unsigned AllowedCpus();

// Threads that run each of the process's io_contexts (set by RunIoThreads; 0
// until then): a fan-out serves the subscribers it wakes on one io_context in
// at most this many turns at once, AllowedCpus() when it is 0.
unsigned IoThreadCount();
void SetIoThreadCount(unsigned n);

// Marks the calling thread, while it lives, as the only thread that runs
// `ioc`. Code on that thread may then step into the work of a strand of `ioc`
// directly instead of queueing it through the strand: no other thread can be
// running that strand's handlers at the same moment. Whoever starts the one
// thread that runs an io_context makes one (RunIoThreads does); an io_context
// that several threads run has none.
class SoleRunner {
 public:
  explicit SoleRunner(const asio::io_context& ioc) noexcept;
  ~SoleRunner();
  SoleRunner(const SoleRunner&) = delete;
  SoleRunner& operator=(const SoleRunner&) = delete;

 private:
  const asio::io_context* prev_;
};

// True on the thread that a SoleRunner of `ioc` marks, while it lives.
bool RunsAlone(const asio::io_context& ioc) noexcept;

// Runs `ioc` on the calling thread, marked as its only thread, until it stops.
void RunAlone(asio::io_context& ioc);

// Done when the server stops (a SIGTERM or SIGINT): every listener watches it,
// closes its acceptor and ends its accept loop without an error.
const Context& StopContext();

// Runs every io_context on a thread of its own (the first on the calling
// thread) until StopIoThreads. Work guards keep them alive while nothing is
// pending.
void RunIoThreads();

// Stops every io_context: RunIoThreads then returns.
void StopIoThreads();

}  // namespace halvec
