#include "plugins/rtmp/net_connection.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstring>
#include <optional>

#include "halvec/base/logger.h"

namespace halvec::rtmp {

namespace {
StreamIDs gstreamid;
}

std::uint32_t NextGlobalStreamID() { return gstreamid.Next(); }

NetConnection::NetConnection(std::unique_ptr<ByteStream> stream, Strand strand, std::span<const std::uint8_t> readAhead)
    : stream_(std::move(stream)),
      sendHandle_(stream_->SendHandle()),
      start_(std::chrono::steady_clock::now()),
      strand_(std::move(strand)) {
  const std::size_t n = std::min(readAhead.size(), rbuf_.size());
  if (n) std::memcpy(rbuf_.data(), readAhead.data(), n);
  rlen_ = n;
  // Bytes past the buffer's size would be lost; a handshake leaves at most what
  // one buffered read brought in, which fits.
}

NetConnection::~NetConnection() = default;

void NetConnection::Close() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (!self->writeErr_) self->writeErr_ = ErrConnectionClosed;
    self->sendHandle_ = -1;
    self->stream_->Close();
  });
}

// ---- reading ----

asio::awaitable<Error> NetConnection::readChunk(Chunk& out) {
  for (;;) {
    if (rpos_ < rlen_) {
      auto r = reader_.Put({rbuf_.data() + rpos_, rlen_ - rpos_});
      rpos_ += r.Consumed;
      if (r.Err) co_return r.Err;
      if (r.Complete) {
        out = reader_.Take();
        co_return Error();
      }
    }
    // Everything buffered has reached its room: its players write now, before
    // this thread turns to the next socket, each once for the whole read.
    fanout_.Flush();
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    const std::size_t n = co_await asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
        [this](auto handler) {
          stream_->AsyncReadSome(asio::buffer(rbuf_), strand_,
                                 asio::bind_allocator(asio::recycling_allocator<void>(), std::move(handler)));
        },
        token);
    if (ec) co_return reader_.ReadError(ec == asio::error::eof ? ErrEOF : Error::From(ec));
    rpos_ = 0;
    rlen_ = n;
    if (n == rbuf_.size() && rbuf_.size() < kMaxReadBuffer) {
      // Grown between reads: the bytes just read stay where they are.
      std::vector<std::uint8_t> bigger(std::min(rbuf_.size() * 4, kMaxReadBuffer));
      std::memcpy(bigger.data(), rbuf_.data(), n);
      rbuf_.swap(bigger);
    }
  }
}

asio::awaitable<Error> NetConnection::RecvMessage(Chunk& out) {
  for (;;) {
    if (reader_.readSeqNum >= bandwidth.load(std::memory_order_relaxed)) {
      reader_.totalRead += reader_.readSeqNum;
      reader_.readSeqNum = 0;
      fanout_.Flush();  // nothing collected waits while this connection does
      // A failed write shows at the next read or examined send.
      co_await SendMessage("Send Acknowledgement Message", reader_.totalRead);
    }
    if (Error e = co_await readChunk(out)) co_return e;
    const auto& d = out.MsgData;
    switch (out.Header.MessageTypeID) {
      case kRtmpMsgChunkSize:
        if (auto* m = std::get_if<Uint32Message>(&d)) {
          // No chunk could ever carry a byte: the connection would wait for ever.
          if (m->Value == 0) co_return ErrZeroChunkSize;
          reader_.readChunkSize = m->Value;
        }
        break;
      case kRtmpMsgAbort:
        if (auto* m = std::get_if<Uint32Message>(&d)) reader_.Abort(m->Value);
        break;
      case kRtmpMsgAck:
      case kRtmpMsgEdge:
        break;
      case kRtmpMsgUserControl:
        if (auto* m = std::get_if<PingRequestMessage>(&d)) {
          // The answer echoes the request's timestamp, which is how the peer
          // measures the round trip.
          PingRequestMessage pong;
          pong.EventType = kRtmpUserPingResponse;
          pong.Timestamp = m->Timestamp;
          fanout_.Flush();
          co_await writeMessage(kRtmpMsgUserControl, 0, pong.Encode());
        }
        break;
      case kRtmpMsgAckSize:
        if (auto* m = std::get_if<Uint32Message>(&d)) bandwidth.store(m->Value, std::memory_order_relaxed);
        break;
      case kRtmpMsgBandwidth:
        if (auto* m = std::get_if<SetPeerBandwidthMessage>(&d))
          bandwidth.store(m->AcknowledgementWindowsize, std::memory_order_relaxed);
        break;
      default:
        co_return Error();
    }
    out.Recycle();
  }
}

// ---- connect ----

namespace {

std::string printValue(const AMFObject* v) {
  if (!v) return "<nil>";
  if (auto* s = v->Get<std::string>()) return *s;
  if (v->IsNumber()) return fmt::format("{}", v->Number());
  if (auto* b = v->Get<bool>()) return *b ? "true" : "false";
  if (v->IsNull()) return "<nil>";
  return "?";
}

}  // namespace

std::optional<AMFObjects> EnhancedConnectProperties(const AMFObjects& connect) {
  // A client that speaks enhanced RTMP says so with one of these; others get
  // the classic result, byte for byte.
  static constexpr std::string_view kAnnounce[] = {"fourCcList", "videoFourCcInfoMap", "audioFourCcInfoMap", "capsEx"};
  bool announced = false;
  for (std::string_view k : kAnnounce) announced = announced || connect.find(k) != connect.end();
  if (!announced) return std::nullopt;
  // Media passes through unchanged, so every codec can be forwarded, named or
  // not ("*"); the list names those the server also reads the headers of.
  static constexpr std::string_view kVideo[] = {"av01", "vp09", "vp08", "hvc1", "avc1"};
  static constexpr std::string_view kAudio[] = {"Opus", "fLaC", "ac-3", "ec-3", "mp4a", ".mp3"};
  constexpr double kCanForward = 4;
  constexpr double kCapsMultitrack = 2, kCapsModEx = 4;
  AMFArray list;
  AMFObjects video{{"*", kCanForward}}, audio{{"*", kCanForward}};
  for (std::string_view f : kVideo) {
    list.emplace_back(f);
    video.emplace(std::string(f), kCanForward);
  }
  for (std::string_view f : kAudio) {
    list.emplace_back(f);
    audio.emplace(std::string(f), kCanForward);
  }
  return AMFObjects{{"fourCcList", std::move(list)},
                    {"videoFourCcInfoMap", std::move(video)},
                    {"audioFourCcInfoMap", std::move(audio)},
                    {"capsEx", kCapsMultitrack + kCapsModEx}};
}

asio::awaitable<Error> NetConnection::OnConnect() {
  Chunk msg;
  if (Error e = co_await RecvMessage(msg)) co_return e;
  auto* call = std::get_if<CallMessage>(&msg.MsgData);
  if (!call || call->CommandName != "connect") co_return Error();

  const AMFObject* app = nullptr;
  const AMFObject* enc = nullptr;
  if (call->Object) {
    if (auto it = call->Object->find("app"); it != call->Object->end()) app = &it->second;
    if (auto it = call->Object->find("objectEncoding"); it != call->Object->end()) enc = &it->second;
  }
  if (enc) {
    if (!enc->IsNumber()) co_return ErrConnectObjectEncoding;
    objectEncoding = enc->Number();
  }
  if (!app || !app->Get<std::string>()) co_return ErrConnectApp;
  appName = *app->Get<std::string>();
  Log("app:{},objectEncoding:{}", printValue(app), printValue(enc));

  co_await SendMessage("Send Window Acknowledgement Size Message", std::uint32_t{524288});
  co_await SendMessage("Send Set Peer Bandwidth Message", std::uint32_t{524288});
  co_await SendMessage("Send Stream Begin Message");
  std::optional<AMFObjects> enhanced = call->Object ? EnhancedConnectProperties(*call->Object) : std::nullopt;
  if (!enhanced) co_return co_await SendMessage("Send Connect Response Message", objectEncoding);
  (*enhanced)["objectEncoding"] = objectEncoding;
  co_return co_await SendMessage("Send Connect Response Message", std::move(*enhanced));
}

// ---- writing ----

asio::awaitable<Error> NetConnection::submit(WriteJob* job) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
      [this, job](auto handler) {
        job->callerEx = asio::get_associated_executor(handler, strand_);
        // The type-erased handler's storage is recycled, so that a write costs
        // no allocation in the steady state.
        job->done.emplace(asio::bind_allocator(asio::recycling_allocator<void>(), std::move(handler)));
        asio::dispatch(strand_, [self = shared_from_this(), job] { self->enqueue(job); });
      },
      asio::use_awaitable);
}

// Completes a job on its caller's own executor, never inside the writer.
void NetConnection::complete(WriteJob& job, Error err) {
  if (job.then) {
    // The caller is on this strand: no hop, and nothing of the job is touched
    // after the callback, which may reuse it at once.
    SendDone then = std::move(*job.then);
    job.then.reset();
    then(std::move(err));
    return;
  }
  // Nothing of the job may be touched after the post: its owner may resume
  // on another thread at once and free it.
  Done d = std::move(*job.done);
  job.done.reset();
  asio::any_io_executor ex = std::move(job.callerEx);
  asio::post(ex, [d = std::move(d), err = std::move(err)]() mutable { std::move(d)(std::move(err)); });
}

void NetConnection::enqueue(WriteJob* job) {
  job->next = nullptr;
  if (queueTail_) {
    queueTail_->next = job;
  } else {
    queueHead_ = job;
  }
  queueTail_ = job;
  if (!writing_) writeLoop();
}

void NetConnection::finishInFlight(const Error& err) {
  // A job is not touched once completed: its owner may resume at once, and a
  // player's callback may hand in its next batch (the same job, maybe), which
  // queues behind.
  WriteJob* j = inFlight_;
  inFlight_ = nullptr;
  while (j) {
    WriteJob* next = j->next;
    complete(*j, err ? err : j->result);
    j = next;
  }
}

// Everything waiting goes out in one gather write, straight to the socket;
// only what the socket does not take at once waits for an asynchronous write.
// Jobs queued while a write completes (a player's next batch) are taken by the
// loop, not by a nested call.
void NetConnection::writeLoop() {
  writing_ = true;
  while (queueHead_) {
    inFlight_ = queueHead_;
    queueHead_ = queueTail_ = nullptr;
    if (writeErr_) {
      finishInFlight(writeErr_);
      continue;
    }
    writer_.Begin();
    writer_.bandwidth = bandwidth.load(std::memory_order_relaxed);
    writer_.now = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
    for (WriteJob* j = inFlight_; j; j = j->next) {
      if (j->av) {
        for (const AVItem& item : j->items) {
          if ((j->result = writer_.AddAV(item, j->streamID))) break;
        }
      } else {
        j->result = writer_.AddMessage(j->type, j->streamID, j->payload);
        if (!j->result && j->newChunkSize) writer_.writeChunkSize = j->newChunkSize;
      }
    }
    const std::size_t total = writer_.Bytes();
    if (total == 0) {
      writer_.End();
      finishInFlight(Error());
      continue;
    }
    const auto& bufs = writer_.Buffers();
    boost::system::error_code ec;
    const std::size_t n = sendHandle_ >= 0 ? net::SendNow(sendHandle_, bufs, 0, ec) : 0;
    if (ec || n == total) {
      // Ended at once, as most writes do: the list's storage goes straight
      // back for the next connection's write.
      writer_.End();
      if (ec && !writeErr_) writeErr_ = Error::From(ec);
      finishInFlight(ec ? writeErr_ : Error());
      continue;
    }
    auto onWritten = [self = shared_from_this()](boost::system::error_code restEc, std::size_t) {
      self->writer_.End();
      if (restEc && !self->writeErr_) self->writeErr_ = Error::From(restEc);
      self->finishInFlight(restEc ? self->writeErr_ : Error());
      self->writeLoop();
    };
    stream_->AsyncWrite(writer_.BuffersAfter(n), strand_,
                        asio::bind_allocator(ErasedWriteAllocator<>(&writeMemory_),
                                             asio::bind_executor(strand_, std::move(onWritten))));
    return;  // writing_ stays set until the socket has taken the rest
  }
  writing_ = false;
}

asio::awaitable<Error> NetConnection::writeMessage(std::uint8_t type, std::uint32_t msgStreamID,
                                                   std::vector<std::uint8_t> payload, std::uint32_t newChunkSize) {
  WriteJob job;
  job.type = type;
  job.streamID = msgStreamID;
  job.payload = std::move(payload);
  job.newChunkSize = newChunkSize;
  co_return co_await submit(&job);
}

asio::awaitable<Error> NetConnection::SendAV(std::span<const AVItem> items) {
  if (items.empty()) co_return Error();
  WriteJob job;
  job.av = true;
  job.items = items;
  job.streamID = streamID.load(std::memory_order_relaxed);
  co_return co_await submit(&job);
}

void NetConnection::StartSendAV(WriteJob& job, std::span<const AVItem> items, SendDone then) {
  job.av = true;
  job.items = items;
  job.result = Error();
  job.then.emplace(std::move(then));
  enqueue(&job);
}

asio::awaitable<Error> NetConnection::SendStreamEvent(std::uint16_t event, std::uint32_t stream) {
  StreamIDMessage m;
  m.EventType = event;
  m.StreamID = stream;
  co_return co_await writeMessage(kRtmpMsgUserControl, 0, m.Encode());
}

asio::awaitable<Error> NetConnection::sendAVMessage(const SendPacket& av, bool isAudio, bool isFirst) {
  AVItem item;
  item.Timestamp = av.Timestamp;
  item.IsAudio = isAudio;
  item.IsFirst = isFirst;
  if (av.Packet) item.Payload = av.Packet->Payload.Span();
  co_return co_await SendAV({&item, 1});
}

asio::awaitable<Error> NetConnection::SendMessage(std::string_view message, SendArg args) {
  OutgoingMessage m = BuildSendMessage(args, {message, streamID, start_});
  if (m.err) co_return m.err;
  if (m.av) co_return co_await sendAVMessage(*m.av, m.isAudio, m.isFirst);
  co_return co_await writeMessage(m.type, m.streamID, std::move(m.payload), m.newChunkSize);
}

}  // namespace halvec::rtmp
