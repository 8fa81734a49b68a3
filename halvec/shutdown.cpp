#include "halvec/shutdown.h"

#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "halvec/net/io.h"
#include "halvec/room.h"

namespace halvec {
namespace {

// How often the stop looks whether every room has gone, and how long it then
// leaves the players' last writes (a closed room's players finish on their own
// strands, after the room has left the collection).
constexpr std::chrono::milliseconds kPoll{10};
constexpr std::chrono::milliseconds kLastWrites{100};

struct Stop {
  asio::steady_timer timer{NewStrand()};
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::time_point emptySince{};
  std::function<void()> done;
};

void poll(std::shared_ptr<Stop> s) {
  const auto now = std::chrono::steady_clock::now();
  const bool empty = AllRoom().All().empty();
  if (empty && s->emptySince == std::chrono::steady_clock::time_point{}) s->emptySince = now;
  if (!empty) s->emptySince = {};
  if (now >= s->deadline || (empty && now - s->emptySince >= kLastWrites)) {
    s->done();
    return;
  }
  s->timer.expires_after(kPoll);
  s->timer.async_wait([s](boost::system::error_code) { poll(s); });
}

}  // namespace

void Shutdown(std::chrono::milliseconds grace, std::function<void()> done) {
  StopContext().Cancel();
  for (const auto& room : AllRoom().All()) room->Cancel();
  auto s = std::make_shared<Stop>();
  s->deadline = std::chrono::steady_clock::now() + grace;
  s->done = std::move(done);
  asio::post(s->timer.get_executor(), [s] { poll(s); });
}

}  // namespace halvec
