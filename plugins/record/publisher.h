#pragma once
// Replaying a recording as a live stream: the publisher "FlvFile", which reads
// the file tag by tag on the disk threads and pushes the tags into the room of
// the stream path, paced by the video timestamps.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "halvec/avformat/flv.h"
#include "halvec/base/error.h"
#include "halvec/pool/packet.h"
#include "halvec/publisher.h"

namespace halvec::record {

namespace asio = boost::asio;

// The stream path already has a publisher.
inline const Error ErrBadName = Error::New("Bad Name");

class FlvFile : public InputStream {
 public:
  std::string KindName() const override { return "FlvFile"; }
};

// Where a replay's tags go: the room, through its FlvFile.
class ReplaySink {
 public:
  virtual ~ReplaySink() = default;
  // False once the room has been closed from outside.
  virtual bool Running() const = 0;
  virtual void Audio(PacketRef tag) = 0;
  virtual void Video(PacketRef tag) = 0;
  // A script data tag (onMetaData); dropped unless a sink wants it.
  virtual void MetaData(PacketRef /*tag*/) {}
};

class ReplayClock {
 public:
  virtual ~ReplayClock() = default;
  // Waits d (less when the replay's room closes meanwhile).
  virtual asio::awaitable<void> Sleep(std::chrono::milliseconds d) = 0;
};

// Tags read ahead in one trip to the disk, and the error that ended the read.
struct TagBatch {
  static constexpr std::size_t kReadAhead = 32;
  std::array<PacketRef, kReadAhead> tags;
  std::size_t count = 0;
  std::size_t next = 0;
  Error err;
};

// Reads tags until the batch is full or a read fails; a tag that comes back
// with an error is dropped and the error kept.
template <ByteSource R>
void ReadTags(R& r, TagBatch& b) {
  b.count = b.next = 0;
  while (b.count < TagBatch::kReadAhead) {
    auto [tag, err] = ReadFLVTag(r);
    if (err) {
      b.err = err;
      return;
    }
    b.tags[b.count++] = std::move(tag);
  }
}

using TagReadFunc = std::function<asio::awaitable<void>(TagBatch&)>;

// The replay loop: pushes every audio tag as soon as it is read and, after
// each video tag, waits for the distance to the next video timestamp from the
// last one (none while the timestamps are 0, none after a step backwards).
// Empty and script tags are dropped. Returns the read error that ended it
// ("EOF" at the clean end), or none when the room was closed from outside.
asio::awaitable<Error> Replay(ReplaySink& sink, TagReadFunc read, ReplayClock& clock);

// Replays FilePathOf(streamPath) into its room with the file's timestamps,
// on the calling task, until the file ends, a read fails or the room is
// closed. "Bad Name" when the path has a publisher; the open error when the
// file cannot be read; "already recording" while the file is being recorded.
asio::awaitable<Error> PublishFlvFile(std::string streamPath);

}  // namespace halvec::record
