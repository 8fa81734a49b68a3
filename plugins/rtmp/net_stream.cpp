#include "plugins/rtmp/net_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "halvec/access.h"
#include "halvec/avformat/codec.h"
#include "halvec/base/logger.h"
#include "halvec/hook.h"
#include "halvec/net/tls.h"
#include "halvec/room.h"
#include "plugins/rtmp/index.h"
#include "plugins/rtmp/wire/handshake.h"

namespace halvec::rtmp {

namespace {

// Players get media in chunks of this size once they play.
constexpr std::uint32_t kPlayChunkSize = 512;

AMFObjects statusObject(const char* code, const char* level, std::uint32_t streamID) {
  AMFObjects o;
  o.emplace("code", AMFObject(code));
  o.emplace("level", AMFObject(level));
  o.emplace("streamid", AMFObject(streamID));
  return o;
}

// An error status with the words an encoder shows its user (ffmpeg prints
// "Server error: " and the description).
AMFObjects refusalObject(const char* code, std::string description, std::uint32_t streamID) {
  AMFObjects o = statusObject(code, "error", streamID);
  o.emplace("description", AMFObject(std::move(description)));
  return o;
}

std::shared_ptr<AccessRequest> accessOf(AccessAction action, std::string path, std::string_view name,
                                        const std::string& remoteAddr) {
  auto req = std::make_shared<AccessRequest>();
  req->Action = action;
  req->StreamPath = std::move(path);
  req->Query = std::string(SplitQuery(name).second);
  req->Protocol = "rtmp";
  req->ClientAddr = remoteAddr;
  req->Sign = QueryValue(req->Query, "sign");
  return req;
}

// A client closed for a bound it ran into is named, with the bound, in one
// line; one that hangs up or sends what cannot be read goes without a line.
void logBoundReached(const std::string& client, const Error& err) {
  if (err == ErrTooManyChunkStreams) {
    Log("rtmp client {} closed: more than {} chunk streams", client, kMaxChunkStreams);
  } else if (err == ErrIncompleteBodyLimit || err == ErrProcessIncompleteLimit) {
    Log("rtmp client {} closed: {}", client, err.Text());
  }
}

}  // namespace

std::string StreamPathOf(std::string_view appName, std::string_view name) {
  std::string path(appName);
  path += '/';
  path += name.substr(0, name.find('?'));
  return path;
}

std::string QueryParam(std::string_view name, std::string_view key) {
  std::size_t q = name.find('?');
  if (q == std::string_view::npos) return std::string();
  std::string_view query = name.substr(q + 1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key)
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return std::string();
}

bool SafeStreamPath(std::string_view path) {
  if (!StreamPathWithinLimits(path)) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view elem = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  }
  return true;
}

void AVBatch::push(const AVItem& item) {
  if (items_.empty()) {
    if (inlineCount_ < kInline) {
      inline_[inlineCount_++] = item;
      return;
    }
    items_.assign(inline_.begin(), inline_.end());
  }
  items_.push_back(item);
}

std::span<const AVItem> AVBatch::Build(std::span<const SendPacket> batch) {
  inlineCount_ = 0;
  items_.clear();
  std::size_t adts = 0;
  for (const SendPacket& sp : batch) adts += sp.Packet->IsADTS ? 1 : 0;
  if (headers_.size() < adts) headers_.resize(adts);
  if (frames_.size() < adts) frames_.resize(adts);

  std::size_t k = 0;
  for (const SendPacket& sp : batch) {
    const AVPacket& p = *sp.Packet;
    std::span<const std::uint8_t> payload = p.Payload.Span();
    if (p.IsADTS) {
      ADTSConversion c = ConvertADTS(payload, frames_[k]);
      if (!c.ok) continue;
      headers_[k] = c.SequenceHeader;
      push(AVItem{0, true, true, headers_[k]});
      if (c.HasFrame) push(AVItem{sp.Timestamp, true, false, frames_[k]});
      ++k;
    } else if (p.IsAVCSequence) {
      push(AVItem{sp.Timestamp, false, true, payload, sp.Packet});
    } else if (p.Type == kRtmpMsgVideo) {
      push(AVItem{sp.Timestamp, false, false, payload, sp.Packet});
    } else if (p.IsAACSequence) {
      push(AVItem{sp.Timestamp, true, true, payload, sp.Packet});
    } else if (p.Type == kRtmpMsgAudio) {
      push(AVItem{sp.Timestamp, true, false, payload, sp.Packet});
    } else if (p.Type == kRtmpMsgAmf0Metadata) {
      push(AVItem{sp.Timestamp, false, true, payload, sp.Packet, true});
    }
  }
  if (!items_.empty()) return items_;
  return {inline_.data(), inlineCount_};
}

// What a batch's write touches comes first, together.
struct RtmpConnection::Player {
  std::uint32_t id = 0;
  bool stopped = false;  // closeStream, a later play on the same id, or the connection's end
  std::shared_ptr<NetConnection> nc;
  AVBatch batch;
  NetConnection::WriteJob write;  // the batch write in flight, reused
  OutputStream out;
};

RtmpConnection::RtmpConnection(std::shared_ptr<NetConnection> nc, std::string remoteAddr,
                               std::chrono::steady_clock::duration idleTimeout)
    : nc_(std::move(nc)), remoteAddr_(std::move(remoteAddr)), idleTick_(idleTimeout / 3) {}

RtmpConnection::~RtmpConnection() {
  publishedWatch_.Reset();
  if (publisher_) publisher_->Close();
}

std::vector<std::uint32_t> RtmpConnection::Playing() const {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, p] : players_) ids.push_back(id);
  return ids;
}

const std::shared_ptr<Room>& RtmpConnection::PublishedRoom() const {
  static const std::shared_ptr<Room> none;
  return publisher_ ? publisher_->Room() : none;
}

asio::awaitable<void> RtmpConnection::Serve() {
  auto self = shared_from_this();
  if (Error err = co_await nc_->OnConnect()) {
    Log("{}", err.Text());
    closeAll();
    co_return;
  }
  connected_ = true;
  idleTimer_ = std::make_unique<asio::steady_timer>(nc_->ConnStrand());
  asio::co_spawn(nc_->ConnStrand(), watchIdle(), asio::detached);
  for (;;) {
    Chunk msg;
    if (Error err = co_await nc_->RecvMessage(msg)) {
      logBoundReached(remoteAddr_, err);
      break;
    }
    if (msg.Header.MessageLength == 0) continue;
    std::uint8_t type = msg.Header.MessageTypeID;
    if (type == kRtmpMsgAudio || type == kRtmpMsgVideo) {
      handleMedia(msg);
    } else if (type == kRtmpMsgAmf0Metadata) {
      handleMetaData(msg);
    } else if (type == kRtmpMsgAmf0Command) {
      nc_->Fanout().Flush();  // a command may wait on a write
      if (!co_await handleCommand(msg)) break;
    }
    msg.Recycle();
  }
  nc_->Fanout().Flush();
  closeAll();
}

void RtmpConnection::handleMedia(Chunk& msg) {
  // Media before a successful publish, after a refused one, or into a room
  // closed elsewhere belongs to no room: it is dropped.
  if (!publisher_ || !publisher_->Running()) return;
  ++mediaCount_;
  AVPacket* packet = NewAVPacket(msg.Header.MessageTypeID);
  packet->Timestamp = msg.Timestamp;
  packet->Payload = std::move(msg.Body);
  FanoutWakes::Collect collect(nc_->Fanout());
  if (msg.Header.MessageTypeID == kRtmpMsgAudio) {
    publisher_->PushAudio(packet);
  } else {
    publisher_->PushVideo(packet);
  }
}

void RtmpConnection::handleMetaData(Chunk& msg) {
  if (!publisher_ || !publisher_->Running()) return;
  // Encoders send "@setDataFrame", "onMetaData", values; players and files
  // carry the description without the first: "onMetaData", values.
  static constexpr std::string_view kSetDataFrame = "@setDataFrame";
  std::span<const std::uint8_t> body = msg.Body.Span();
  if (body.size() > 3 + kSetDataFrame.size() && body[0] == 0x02 && body[1] == 0 && body[2] == kSetDataFrame.size() &&
      std::equal(kSetDataFrame.begin(), kSetDataFrame.end(), body.begin() + 3)) {
    body = body.subspan(3 + kSetDataFrame.size());
  }
  AVPacket* packet = NewAVPacket(kRtmpMsgAmf0Metadata);
  packet->Payload = GetSlice(body.size());
  std::copy(body.begin(), body.end(), packet->Payload.data());
  publisher_->PushMetaData(packet);  // which keeps only an onMetaData
}

asio::awaitable<bool> RtmpConnection::handleCommand(Chunk& msg) {
  const CommandMessage* cmd = GetCommand(msg.MsgData);
  if (!cmd) co_return true;
  const std::string& name = cmd->CommandName;
  // A stream's commands come on its own message stream: a client that has
  // created several names the one it means by that. One that sends them on a
  // stream it was not given (0, the connection's, or a number of its own)
  // means the stream it created last.
  const std::uint32_t msid = msg.Header.MessageStreamID;
  const bool named = msid != 0 && std::find(created_.begin(), created_.end(), msid) != created_.end();
  const std::uint32_t sid = named ? msid : nc_->streamID.load(std::memory_order_relaxed);
  if (name == "createStream") {
    nc_->streamID = nc_->nextStreamID(msg.Header.ChunkStreamID);
    if (created_.size() == kMaxCreatedStreamsKept) created_.erase(created_.begin());
    created_.push_back(nc_->streamID);
    if (Error err = co_await nc_->SendMessage("Send Create Stream Response Message", cmd->TransactionId)) {
      Log("{}", err.Text());
      co_return false;
    }
  } else if (name == "publish") {
    if (const auto* m = std::get_if<PublishMessage>(&msg.MsgData)) co_await publish(m->PublishingName, sid);
  } else if (name == "play") {
    if (const auto* m = std::get_if<PlayMessage>(&msg.MsgData)) co_return co_await play(m->StreamName, sid);
  } else if (name == "closeStream") {
    // Sent on the stream it closes; elsewhere its argument names the stream.
    if (const auto* m = std::get_if<CURDStreamMessage>(&msg.MsgData)) closeStream(named ? msid : m->StreamId);
  } else if (name == "deleteStream") {
    // Sent on stream 0 with the stream's id: a player that deletes its
    // stream gets nothing more on it.
    if (const auto* m = std::get_if<CURDStreamMessage>(&msg.MsgData)) closeStream(m->StreamId);
  }
  co_return true;
}

void RtmpConnection::stopPublishing() {
  publishedWatch_.Reset();
  if (publisher_) {
    if (publishAccess_ && publisher_->Room() && OnAccessEndHooks.Snapshot()) {
      const RoomTraffic t = publisher_->Room()->Metrics().Traffic;
      OnAccessEndHooks.Trigger(AccessEnd{*publishAccess_, t.AudioBytes + t.VideoBytes, Since(publishStart_)});
    }
    publisher_->Close();
    publisher_.reset();
  }
  publishAccess_.reset();
}

asio::awaitable<void> RtmpConnection::publish(const std::string& name, std::uint32_t sid) {
  std::string path = StreamPathOf(nc_->appName, name);
  auto pub = std::make_unique<RTMP>();
  if (!SafeStreamPath(path)) {
    // The name itself stays out of the log: it may hold any byte.
    Log("rtmp publish from {} refused: {}", remoteAddr_,
        name.substr(0, name.find('?')).empty() ? "no stream name" : "the stream path is not allowed");
  }
  if (!SafeStreamPath(path)) {
    co_await nc_->SendMessage("Send Publish Response Message", statusObject("NetStream.Publish.BadName", "error", sid));
    co_return;
  }
  // The sign of the stream name's query (the stream key "test?sign=..." an
  // encoder sends) and the operator's callbacks decide before the room is
  // claimed, so a refused encoder never holds the name.
  auto access = accessOf(AccessAction::Publish, path, name, remoteAddr_);
  if (Error err = co_await Admit(*access)) {
    co_await nc_->SendMessage(
        "Send Publish Response Message",
        refusalObject("NetStream.Publish.BadName", "publish refused: " + RefusalReason(err), sid));
    co_return;
  }
  if (!pub->Publish(path)) {
    co_await nc_->SendMessage("Send Publish Response Message", statusObject("NetStream.Publish.BadName", "error", sid));
    co_return;
  }
  // One connection feeds one room: a later publish ends the earlier one rather
  // than leaving it published with nobody feeding it.
  stopPublishing();
  publisher_ = std::move(pub);
  publishAccess_ = std::move(access);
  publishStart_ = std::chrono::steady_clock::now();
  // Key frames are large: a publisher may hold whole messages of megabytes.
  nc_->Reader().SetIncompleteLimit(kMaxIncompleteBodyBytes);
  const auto& room = publisher_->Room();
  room->EnableFirstScreen();
  // The encoder's timestamps are the stream's timing; arrival times would
  // jitter every step by the network's and the scheduler's delays.
  room->SetUseTimestamp(true);
  // A room closed from elsewhere (a stop command) takes its publisher's
  // connection with it, so that the encoder notices and can reconnect.
  std::weak_ptr<NetConnection> weak = nc_;
  publishedWatch_ = DoneCallback(room->Context(), [weak, strand = nc_->ConnStrand()] {
    asio::post(strand, [weak] {
      if (auto nc = weak.lock()) nc->Close();
    });
  });
  co_await nc_->SendStreamEvent(kRtmpUserStreamBegin, sid);
  co_await nc_->SendMessage("Send Publish Start Message", statusObject("NetStream.Publish.Start", "status", sid));
}

asio::awaitable<bool> RtmpConnection::play(const std::string& name, std::uint32_t sid) {
  std::string path = StreamPathOf(nc_->appName, name);
  if (!SafeStreamPath(path)) {
    co_await nc_->SendMessage("Send Play Response Message",
                              statusObject("NetStream.Play.StreamNotFound", "error", sid));
    co_return true;
  }
  // Each stream played is a subscription, and a room while nobody publishes
  // it: one connection gets a few, not one per command it can send.
  if (!players_.contains(sid) && players_.size() >= kMaxPlaysPerConnection) {
    Log("rtmp play from {} refused: {} streams on one connection", remoteAddr_, players_.size());
    co_await nc_->SendMessage("Send Play Response Message", statusObject("NetStream.Play.Failed", "error", sid));
    co_return true;
  }
  // RTMP players prove their access like every other player: with the sign
  // of their stream name's query, checked by the same hooks.
  auto access = accessOf(AccessAction::Play, path, name, remoteAddr_);
  if (Error err = co_await Admit(*access)) {
    co_await nc_->SendMessage("Send Play Response Message",
                              refusalObject("NetStream.Play.Failed", "play refused: " + RefusalReason(err), sid));
    co_return true;
  }
  co_await nc_->SendMessage("Send Chunk Size Message", kPlayChunkSize);
  co_await nc_->SendStreamEvent(kRtmpUserStreamIsRecorded, sid);
  co_await nc_->SendStreamEvent(kRtmpUserStreamBegin, sid);
  co_await nc_->SendMessage("Send Play Response Message", statusObject("NetStream.Play.Reset", "status", sid));
  if (Error err =
          co_await nc_->SendMessage("Send Play Response Message", statusObject("NetStream.Play.Start", "status", sid)))
    co_return false;

  auto p = std::make_shared<Player>();
  p->id = sid;
  p->write.streamID = sid;  // its media goes out on the stream it played
  p->out.SubscriberInfo.ID = fmt::format("{}|{}", remoteAddr_, sid);
  p->out.SubscriberInfo.Type = "RTMP";
  p->out.WantsMetaData = true;
  p->out.Sign = access->Sign;
  p->out.Access = std::move(access);
  p->out.WriteInterval = PlayerWriteInterval();
  p->out.StallTimeout = kPlayerStallTimeout;
  // One socket for every stream the connection plays: the largest need wins.
  const std::size_t sendBuffer = PlayerSendBuffer(path);
  if (nc_->SendHandle() >= 0 && sendBuffer > sendBuffer_) {
    sendBuffer_ = sendBuffer;
    CapSendBuffer(nc_->SendHandle(), sendBuffer);
  }
  Player* raw = p.get();
  p->nc = nc_;
  // Called on the connection's strand (Play runs there). The send waits until
  // the socket has taken the bytes, so a slow player backs up into its queue.
  // It holds only the player, which holds the connection: a capture that
  // small stays inside the function object instead of a block of its own.
  p->out.SendHandler = [raw](std::span<const SendPacket> batch, SendDone done) {
    std::span<const AVItem> items = raw->batch.Build(batch);
    if (items.empty()) {
      done(Error());
      return;
    }
    raw->nc->StartSendAV(raw->write, items, std::move(done));
  };
  p->out.WriteHint = {&raw->batch, raw->nc.get()};
  // A player that stopped reading holds its write, and with it the
  // subscription, for ever once its room has closed: the connection goes with it.
  // After closeStream the write is left to finish.
  p->out.AbortSend = [raw, weak = std::weak_ptr<NetConnection>(nc_)] {
    if (raw->stopped) return;
    if (auto conn = weak.lock()) conn->Close();
  };
  if (auto it = players_.find(sid); it != players_.end()) {
    it->second->stopped = true;
    it->second->out.Close();
  }
  players_[sid] = p;
  asio::co_spawn(nc_->ConnStrand(), runPlayer(p, std::move(path)), asio::detached);
  co_return true;
}

asio::awaitable<void> RtmpConnection::runPlayer(std::shared_ptr<Player> p, std::string streamPath) {
  auto self = shared_from_this();
  if (!p->stopped) {
    const auto start = std::chrono::steady_clock::now();
    try {
      co_await p->out.Play(std::move(streamPath));
    } catch (const std::exception& e) {
      Log("rtmp play {}: {}", p->out.SubscriberInfo.ID, e.what());
    }
    PlayEnded(p->out, start);
  }
  if (auto it = players_.find(p->id); it != players_.end() && it->second == p) players_.erase(it);
  // A player whose room has closed (its publisher left) is told by the end of
  // the connection, unless the connection still plays or publishes something.
  if (!p->stopped && !ended_ && players_.empty() && !publisher_) nc_->Close();
}

void RtmpConnection::closeStream(std::uint32_t id) {
  auto it = players_.find(id);
  if (it == players_.end()) return;
  it->second->stopped = true;
  it->second->out.Close();
  players_.erase(it);
}

asio::awaitable<void> RtmpConnection::watchIdle() {
  auto self = shared_from_this();
  while (!ended_) {
    idleTimer_->expires_after(idleTick_);
    boost::system::error_code ec;
    co_await idleTimer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || ended_) break;
    if (idleTick()) {
      nc_->Close();  // the message loop ends and closeAll releases the rest
      break;
    }
  }
}

// One tick of the idle watch; true when the connection is to be closed.
bool RtmpConnection::idleTick() {
  const bool publishing = publisher_ != nullptr;
  const bool idle = publishing ? mediaCount_ == mediaCountAtTick_ : players_.empty();
  mediaCountAtTick_ = mediaCount_;
  idleTicks_ = idle ? idleTicks_ + 1 : 0;
  if (idleTicks_ < 3) return false;
  if (publishing) {
    Log("rtmp publisher {} sent no media for {} s, closing", remoteAddr_,
        std::chrono::duration_cast<std::chrono::seconds>(idleTick_ * 3).count());
  } else {
    Log("rtmp client {} neither published nor played for {} s, closing", remoteAddr_,
        std::chrono::duration_cast<std::chrono::seconds>(idleTick_ * 3).count());
  }
  return true;
}

void RtmpConnection::closeAll() {
  ended_ = true;
  if (idleTimer_) idleTimer_->cancel();
  for (auto& [id, p] : players_) {
    p->stopped = true;
    p->out.Close();
  }
  players_.clear();
  stopPublishing();
  nc_->Close();
}

asio::awaitable<void> processRtmp(asio::ip::tcp::socket socket, NetConnection::Strand strand,
                                  std::chrono::steady_clock::duration connectDeadline,
                                  std::chrono::steady_clock::duration idleTimeout) {
  // What the deadline closes: the socket while the handshake runs, the
  // connection until its first message is served. Shared with the timer's
  // handler, which may run after this frame is gone; both run on the strand.
  struct Watch {
    asio::ip::tcp::socket* socket = nullptr;
    bool expired = false;
    std::weak_ptr<NetConnection> nc;
    std::weak_ptr<RtmpConnection> conn;
  };
  auto watch = std::make_shared<Watch>();
  watch->socket = &socket;
  asio::steady_timer deadline(strand, connectDeadline);
  deadline.async_wait([watch](boost::system::error_code ec) {
    if (ec) return;
    watch->expired = true;
    if (watch->socket) {
      boost::system::error_code ignored;
      watch->socket->close(ignored);
      return;
    }
    auto conn = watch->conn.lock();
    auto nc = watch->nc.lock();
    if (conn && nc && !conn->Connected()) nc->Close();
  });
  try {
    boost::system::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    std::string remote;
    // The TLS client's address when a relay stands between.
    if (auto ep = net::PeerOf(socket.native_handle()))
      remote = fmt::format("{}:{}", ep->address().to_string(), ep->port());
    Error err = co_await Handshake(socket);
    watch->socket = nullptr;
    if (watch->expired) {
      Log("rtmp handshake from {} timed out", remote);
      co_return;
    }
    if (err) {
      Log("{} from {}", err.Text(), remote);
      socket.close(ec);
      co_return;
    }
    auto nc =
        std::make_shared<NetConnection>(std::make_unique<StreamOf<asio::ip::tcp::socket>>(std::move(socket)), strand);
    auto conn = std::make_shared<RtmpConnection>(nc, std::move(remote), idleTimeout);
    watch->nc = nc;
    watch->conn = conn;
    co_await conn->Serve();
  } catch (const std::exception& e) {
    // Nothing a peer sends may take the process down.
    Log("rtmp connection: {}", e.what());
  }
}

}  // namespace halvec::rtmp
