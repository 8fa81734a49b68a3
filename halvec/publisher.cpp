#include "halvec/publisher.h"

#include "halvec/base/logger.h"

#include "halvec/room.h"

namespace halvec {

InputStream::~InputStream() {
  if (owner_ && room_) {
    room_->release(this);
    room_->Cancel();
  }
}

bool InputStream::Publish(const std::string& streamPath) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    room_ = AllRoom().Get(streamPath);
    if (!room_) {
      Log("publish refused: {}", ErrStreamPathTooLong.Text());
      return false;
    }
    if (room_->Claim(this)) {
      owner_ = true;
      return true;
    }
    // A room that is closing is about to leave the collection: try its successor once.
    if (!room_->Closed()) break;
  }
  Log("publish {} refused: the stream already has a publisher", streamPath);
  return false;
}

void InputStream::Close() {
  // Only the publisher that owns the room may close it: a refused publisher
  // shares the room of the one that won.
  if (owner_ && room_ && !room_->Closed()) room_->Cancel();
}

bool InputStream::Running() const { return owner_ && room_ && !room_->Closed(); }

void InputStream::PushAudio(AVPacket* packet) {
  if (owner_ && room_) {
    room_->PushAudio(packet);
  } else {
    packet->Recycle();
  }
}

void InputStream::PushVideo(AVPacket* packet) {
  if (owner_ && room_) {
    room_->PushVideo(packet);
  } else {
    packet->Recycle();
  }
}

void InputStream::PushMetaData(AVPacket* packet) {
  if (owner_ && room_) {
    room_->PushMetaData(packet);
  } else {
    packet->Recycle();
  }
}

}  // namespace halvec
