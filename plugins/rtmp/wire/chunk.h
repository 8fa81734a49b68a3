#pragma once
// The RTMP chunk layer without I/O. ChunkReader is fed bytes as they arrive and
// hands out complete messages; the chunk encoders and ChunkWriter put chunk
// headers into small caller buffers so that payloads go out by gather writes,
// never copied.

#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "halvec/base/error.h"
#include "halvec/base/limits.h"
#include "halvec/pool/packet.h"
#include "halvec/pool/slice.h"
#include "plugins/rtmp/wire/msg.h"

namespace halvec::rtmp {

inline const Error ErrChunk = Error::New("chunk error");
inline const Error ErrIncompleteRtmpBody = Error::New("incompleteRtmpBody error");
inline const Error ErrIncompleteBodyLimit = Error::New("incomplete messages exceed the memory limit");
inline const Error ErrZeroChunkSize = Error::New("chunk size 0");
inline const Error ErrProcessIncompleteLimit =
    Error::New("incomplete messages of all connections exceed the memory limit");
inline const Error ErrTooManyChunkStreams = Error::New("too many chunk streams");
inline const Error ErrEOF = Error::New("EOF");
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

// Largest outgoing chunk payload the encoders accept.
inline constexpr std::uint32_t kMaxWriteChunkSize = 65536;
// Basic header (3) + message header (11) + extended timestamp (4).
inline constexpr std::size_t kMaxChunkHeaderSize = 18;
// First reservation of a new body: enough for nearly every audio and video
// message in one pooled buffer, small enough that many announced but unsent
// messages reach kMaxIncompleteBodyBytes quickly.
inline constexpr std::size_t kInitialBodyReserve = 64u << 10;

// ---- chunk encoders ----

// One encoded chunk: Header[0, HeaderLen) then Payload; Need is the rest of the
// payload that did not fit.
struct EncodedChunk {
  std::array<std::uint8_t, kMaxChunkHeaderSize> Header{};
  std::size_t HeaderLen = 0;
  std::span<const std::uint8_t> Payload;
  std::span<const std::uint8_t> Need;
  std::span<const std::uint8_t> HeaderBytes() const { return {Header.data(), HeaderLen}; }
};

// Format 0: timestamp, length, type id, message stream id. A timestamp of
// 0xFFFFFF sends ExtendTimestamp in the extended field; one past 24 bits goes
// there whole, the field saying 0xFFFFFF.
Error encodeChunk12(const ChunkHeader& head, std::span<const std::uint8_t> payload, std::uint32_t size,
                    EncodedChunk& out);
// Format 1: timestamp (the caller's delta, extended as for format 0), length, type id.
Error encodeChunk8(const ChunkHeader& head, std::span<const std::uint8_t> payload, std::uint32_t size,
                   EncodedChunk& out);
// Format 3: no message header; the extended timestamp is repeated when the
// message's header carried one, as peers expect.
Error encodeChunk1(const ChunkHeader& head, std::span<const std::uint8_t> payload, std::uint32_t size,
                   EncodedChunk& out);

// Writes the basic header (1, 2 or 3 bytes) of `format` and chunk stream id
// `csid` (2 ... 65599) into out; returns its length.
std::size_t PutBasicHeader(std::uint8_t* out, std::uint8_t format, std::uint32_t csid);

// ---- reading ----

// Reassembles one connection's incoming chunks into messages. Feed it bytes with
// Put; it consumes what it can and stops right after a message completes.
class ChunkReader {
 public:
  struct PutResult {
    std::size_t Consumed = 0;  // bytes of the input used
    bool Complete = false;     // a message is ready: Take() it
    Error Err;                 // a protocol error; the connection must close
  };

  // limit: the bytes this connection's partial messages may hold at once.
  explicit ChunkReader(std::size_t limit = kMaxIncompleteBodyBytes);
  ~ChunkReader();
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  PutResult Put(std::span<const std::uint8_t> in);
  // The message that completed, decoded by GetRtmpMessage.
  Chunk Take();

  // The error to report when the byte source fails or ends in the middle of the
  // current chunk (`err` is the source's own, ErrEOF for an orderly end).
  Error ReadError(const Error& err) const;

  // Drops the partial message of chunk stream csid (Abort Message).
  void Abort(std::uint32_t csid);

  // The last header read on csid, or nullptr.
  const ChunkHeader* Header(std::uint32_t csid) const;
  // Bytes held by partial messages now (their buffers' capacity).
  std::size_t IncompleteBytes() const { return incompleteBytes_; }
  // What one chunk stream's state (its last header, its body handle) holds.
  // The state of the chunk streams in use counts toward this connection's
  // bound together with the partial messages.
  static std::size_t StreamStateBytes();
  std::size_t ChunkStreams() const { return streams_; }
  std::size_t HeldBytes() const { return incompleteBytes_ + streams_ * StreamStateBytes(); }
  // Raises or lowers this connection's bound (a publisher gets the larger one).
  void SetIncompleteLimit(std::size_t limit) { limit_ = limit; }
  std::size_t IncompleteLimit() const { return limit_; }

  // The bytes that partial messages of every reader in the process hold now,
  // and the bound on them (lowered by tests; kMaxProcessIncompleteBytes else).
  static std::size_t ProcessIncompleteBytes();
  static void SetProcessIncompleteLimit(std::size_t limit);
  bool HasPartial(std::uint32_t csid) const;

  std::uint32_t readChunkSize = 128;  // changed only by the peer's Set Chunk Size
  std::uint32_t readSeqNum = 0;       // bytes read since the last acknowledgement
  std::uint32_t totalRead = 0;        // bytes read before the last acknowledgement

 private:
  struct Stream {
    ChunkHeader header;
    Slice body;
    bool partial = false;
    std::uint32_t timestamp = 0;  // of the message being read, or the last one
  };
  enum class Phase : std::uint8_t { Basic, BasicExt, MessageHeader, Payload };

  Error stream(std::uint32_t csid, Stream*& out);
  const Stream* findStream(std::uint32_t csid) const;
  Error startChunk();
  Error reserve(Stream& s, std::size_t need);
  void setHeld(std::size_t bytes);
  Error checkLimits(std::size_t cap, std::size_t want) const;
  void finishHeader();
  bool endChunk();

  Phase phase_ = Phase::Basic;
  std::uint8_t fmt_ = 0;
  std::uint32_t csid_ = 0;
  std::array<std::uint8_t, kMaxChunkHeaderSize> hdr_{};
  std::size_t hdrHave_ = 0;
  std::size_t hdrNeed_ = 0;
  bool extRead_ = false;
  Stream* cur_ = nullptr;
  std::size_t chunkLeft_ = 0;  // payload bytes the current chunk still carries
  std::size_t chunkRead_ = 0;
  bool ready_ = false;
  Chunk done_;
  std::size_t incompleteBytes_ = 0;  // also counted in the process's total
  std::size_t streams_ = 0;          // chunk streams with state
  std::size_t limit_;
  std::array<std::unique_ptr<Stream>, 64> low_{};  // chunk streams 0-63 without hashing
  std::unordered_map<std::uint32_t, std::unique_ptr<Stream>> high_;
};

// ---- writing ----

// One audio, video or script-data message as the player's send path gives it.
struct AVItem {
  std::uint32_t Timestamp = 0;
  bool IsAudio = false;
  bool IsFirst = false;  // a full (format 0) header, as for sequence headers
  std::span<const std::uint8_t> Payload;
  // The packet whose whole payload Payload is, if any: its chunks after the
  // first one are then written from one copy shared by every player.
  AVPacket* Packet = nullptr;
  bool IsData = false;  // script data (onMetaData): a data message, always with a full header
};

// Encodes outgoing messages of one connection into a gather list: chunk headers
// go into a scratch buffer owned here, payloads are referenced where they lie.
// Keeps the write counters and runs the acknowledgement test before every
// message. Not thread safe: one writer at a time (the connection serialises).
class ChunkWriter {
 public:
  ChunkWriter();

  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  ~ChunkWriter();

  // Starts a new gather list; the previous one's buffers become invalid.
  void Begin();
  // The list has been written: its storage (header bytes and the list
  // itself) goes back to the pool, for the next connection's write.
  // A writer whose writes end at once thus holds none between them; Begin
  // takes storage again.
  void End();
  // Adds a message written on chunk stream 2 (commands and control) with
  // timestamp 0; the payload must stay valid until the list is written.
  Error AddMessage(std::uint8_t type, std::uint32_t streamID, std::span<const std::uint8_t> payload);
  // Adds an audio (chunk stream 6) or video (chunk stream 5) message on
  // message stream `streamID`. Format 1 carries the timestamp as a delta from the
  // previous message on the chunk stream; the full header is used when asked for
  // and whenever a delta cannot be given.
  Error AddAV(const AVItem& item, std::uint32_t streamID);
  // The gather list built since Begin.
  const std::vector<boost::asio::const_buffer>& Buffers();
  // What follows the first `n` bytes of that list (after a short write);
  // the list is cut in place.
  std::span<const boost::asio::const_buffer> BuffersAfter(std::size_t n);
  std::size_t Bytes() const { return bytes_; }

  std::uint32_t writeChunkSize = 128;
  std::uint32_t bandwidth = 524288;  // acknowledgement window, set from the read side
  std::uint32_t writeSeqNum = 0;     // bytes written since the last acknowledgement/ping pair
  std::uint32_t totalWrite = 0;      // bytes written before it
  // Timestamp carried by ping requests (milliseconds of the connection's life).
  std::uint32_t now = 0;

 private:
  struct Piece {
    const std::uint8_t* data;  // nullptr: bytes in scratch_ at offset
    std::size_t offset;
    std::size_t len;
  };
  struct Last {
    bool valid = false;
    std::uint32_t timestamp = 0;
    std::uint32_t streamID = 0;
  };
  void ackTest();
  Error add(const ChunkHeader& head, bool full, std::span<const std::uint8_t> payload, AVPacket* packet = nullptr);
  Error addData(const AVItem& item, std::uint32_t streamID);
  void pushHeader(const EncodedChunk& c);
  void pushPayload(std::span<const std::uint8_t> p);

  // What a gather list is built in, held from Begin to End.
  struct Scratch {
    Scratch() {
      bytes.reserve(4096);
      pieces.reserve(256);
      buffers.reserve(256);
    }
    std::vector<std::uint8_t> bytes;  // header bytes
    std::vector<Piece> pieces;
    std::vector<boost::asio::const_buffer> buffers;
    std::deque<std::array<std::uint8_t, 8>> control;  // acknowledgement and ping payloads; a deque keeps them in place
    std::unique_ptr<Scratch> poolNext;                // while it waits in the pool
  };
  static std::unique_ptr<Scratch> takeScratch();
  static void giveScratch(std::unique_ptr<Scratch> s);
  Scratch& sc() {
    if (!s_) s_ = takeScratch();
    return *s_;
  }

  std::unique_ptr<Scratch> s_;
  std::size_t bytes_ = 0;
  Last lastAudio_, lastVideo_;
};

}  // namespace halvec::rtmp
