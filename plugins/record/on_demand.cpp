#include "plugins/record/on_demand.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>

#include "halvec/access.h"
#include "halvec/net/io.h"
#include "halvec/room.h"
#include "plugins/record/disk.h"
#include "plugins/record/flv.h"
#include "plugins/record/publisher.h"
#include "plugins/record/segments.h"

namespace halvec::record {

namespace {

asio::awaitable<void> autoReplay(std::weak_ptr<Room> weak, std::string streamPath, std::string client) {
  std::string file = FilePathOf(streamPath);
  // A replay of a file being recorded would feed the recording its own tags.
  if (IsRecording(file)) co_return;
  bool exists = co_await OnDisk([&streamPath] { return HasRecording(streamPath); });
  auto room = weak.lock();
  // A replay that finished closed the room this one was asked for.
  if (!exists || !room || room->Closed()) co_return;
  room.reset();
  // A player's request publishes the file: the operator's callbacks decide
  // it as a publish. It carries no publisher's sign: the file is this server's own.
  AccessRequest req;
  req.Action = AccessAction::Publish;
  req.StreamPath = streamPath;
  req.Protocol = "replay";
  req.ClientAddr = std::move(client);
  req.CheckSign = false;
  if (co_await Admit(req)) co_return;
  co_await PublishFlvFile(std::move(streamPath));
}

}  // namespace

void onSubscribe(OutputStream& sub) {
  // The recorder's own subscription never replays the file it writes.
  if (sub.SubscriberInfo.Type == "FlvRecord") return;
  const auto& room = sub.Room();
  if (!room || room->HasPublisher()) return;
  std::string streamPath = room->StreamPath();
  if (CheckStreamPath(streamPath)) return;
  // The hook runs inside the subscription: the file is looked at by a task of its own.
  std::string client = sub.Access ? sub.Access->ClientAddr : sub.SubscriberInfo.ID;
  asio::co_spawn(NewStrand(), autoReplay(room, std::move(streamPath), std::move(client)), asio::detached);
}

bool HasRecording(const std::string& streamPath) {
  if (CheckStreamPath(streamPath)) return false;
  return PathExists(FilePathOf(streamPath)) || HasSegments(SegmentDirOf(streamPath));
}

}  // namespace halvec::record
