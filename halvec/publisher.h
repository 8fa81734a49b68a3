#pragma once
// The publishing side of a room.

#include <memory>
#include <string>

#include "halvec/pool/packet.h"

namespace halvec {

class Room;

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Called once after the room has closed.
  virtual void OnClosed() {}
  // The kind of publisher, shown as the room's Type: "RTMP", "FlvFile", "Receiver".
  virtual std::string KindName() const = 0;
};

// The base every publisher embeds.
class InputStream : public Publisher {
 public:
  InputStream() = default;
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
  // A publisher that goes away still holding its room closes it, so that no room
  // is left published with nobody feeding it.
  ~InputStream() override;

  // Claims the room of streamPath for this publisher; false when it already has one.
  bool Publish(const std::string& streamPath);
  // Closes the room this publisher owns, if it is still open. Safe to call more than once.
  void Close();
  // True while this publisher has a room and that room is open.
  bool Running() const;

  // Feed the room (takes over the caller's share of the packet).
  void PushAudio(AVPacket* packet);
  void PushVideo(AVPacket* packet);
  void PushMetaData(AVPacket* packet);

  const std::shared_ptr<halvec::Room>& Room() const { return room_; }

 private:
  std::shared_ptr<halvec::Room> room_;
  bool owner_ = false;  // Publish succeeded: this publisher owns room_
};

}  // namespace halvec
