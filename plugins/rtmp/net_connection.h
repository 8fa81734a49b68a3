#pragma once
#include "halvec/net/gather_write.h"
#include "halvec/pool/handler_memory.h"
#include "halvec/subscriber.h"
// One RTMP connection after the handshake: the read side (RecvMessage, on the
// connection's own strand) and one serialised writer shared by the connection's
// task and every playing subscriber's task.

#include <any>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "halvec/base/error.h"
#include "halvec/pool/packet.h"
#include "plugins/rtmp/send_message.h"
#include "plugins/rtmp/wire/amf.h"
#include "plugins/rtmp/wire/chunk.h"
#include "plugins/rtmp/wire/msg.h"

namespace halvec::rtmp {

namespace asio = boost::asio;

inline const Error ErrConnectApp = Error::New("connect: app is missing or not a string");
inline const Error ErrConnectObjectEncoding = Error::New("connect: objectEncoding is not a number");
inline const Error ErrConnectionClosed = Error::New("connection closed");

// The properties a connect result adds for a client that announced enhanced
// RTMP (fourCcList, the FourCC info maps or capsEx in its connect object): the
// codecs the server forwards and reads, and the extensions it passes through.
// None for a classic client, whose result stays as it always was.
std::optional<AMFObjects> EnhancedConnectProperties(const AMFObjects& connect);

// The byte stream under a connection (a TCP socket, or an in-memory stream in
// tests). Operations are started on the connection's strand, and their
// handlers run there: `strand` is handed down so that the operation sees a
// concrete executor, which costs no allocation per operation.
class ByteStream {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;
  using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  virtual ~ByteStream() = default;
  virtual void AsyncReadSome(asio::mutable_buffer buf, const Strand& strand, Handler h) = 0;
  // Writes every byte of the list (or fails). It is given what the
  // connection's write at once left, so a socket waits for room before it
  // writes again.
  virtual void AsyncWrite(std::span<const asio::const_buffer> bufs, const Strand& strand, Handler h) = 0;
  // A descriptor that the connection writes what it takes at once to, without
  // waiting, until it closes the stream; -1 when there is none, and every
  // byte goes through AsyncWrite.
  virtual int SendHandle() { return -1; }
  virtual void Close() = 0;
};

// A ByteStream over any Asio stream (tcp::socket, beast::test::stream, ...).
template <typename Stream>
class StreamOf final : public ByteStream {
 public:
  explicit StreamOf(Stream s) : s_(std::move(s)) {}
  void AsyncReadSome(asio::mutable_buffer buf, const Strand& strand, Handler h) override {
    if constexpr (kBindStrand) {
      s_.async_read_some(buf, asio::bind_executor(strand, std::move(h)));
    } else {
      s_.async_read_some(buf, std::move(h));
    }
  }
  void AsyncWrite(std::span<const asio::const_buffer> bufs, const Strand& strand, Handler h) override {
    if constexpr (kBindStrand) {
      // Called with what the write at once left: waits for the socket to take more,
      // instead of a composed write that hands the kernel 16 buffers at a time.
      writer_.Later(bufs);
      writer_.Rest(s_, asio::bind_executor(strand, std::move(h)));
    } else {
      asio::async_write(s_, bufs, std::move(h));
    }
  }
  int SendHandle() override {
    if constexpr (kBindStrand) {
      return s_.native_handle();
    } else {
      return -1;
    }
  }
  void Close() override {
    boost::system::error_code ec;
    if constexpr (requires { s_.close(ec); }) {
      s_.close(ec);
    } else {
      s_.close();
    }
  }
  Stream& Get() { return s_; }

 private:
  // Sockets take the strand as the handlers' executor; streams built on the
  // older executor model (Beast's test stream) keep the executor each handler
  // carries, which is the same strand.
  static constexpr bool kBindStrand = requires(Stream & s) { s.native_handle(); };
  Stream s_;
  net::GatherWriter writer_;
};

// Message stream ids handed out by createStream: 65 first, then 66, ...
class StreamIDs {
 public:
  std::uint32_t Next() { return n_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  std::atomic<std::uint32_t> n_{64};
};
// The process-wide ids, shared by every connection so that no two createStream
// answers carry the same id.
std::uint32_t NextGlobalStreamID();

class NetConnection : public std::enable_shared_from_this<NetConnection> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  // `strand` is the connection's: RecvMessage and OnConnect must run on it, and
  // every write is carried out there. `readAhead` are bytes already read from
  // the stream past the handshake.
  NetConnection(std::unique_ptr<ByteStream> stream, Strand strand, std::span<const std::uint8_t> readAhead = {});
  ~NetConnection();

  // The next message that is not a protocol-control message (types 1-7 are
  // acted on here). Before each message read, an Acknowledgement goes out once
  // `bandwidth` bytes have been read since the last one.
  asio::awaitable<Error> RecvMessage(Chunk& out);

  // Reads the first message and answers it when it is a connect.
  asio::awaitable<Error> OnConnect();

  // Builds and writes the message named `message` ("Send Chunk Size Message",
  // "Send Stream Begin Message", "Send Play Response Message", ...; an unknown
  // name is ErrSendMessageNoExist, a parameter of the wrong kind an error naming
  // the message). "Send Chunk Size Message" also switches writeChunkSize to the
  // new size right after it, in the same write, so that no chunk of another
  // message goes out at a size the peer has not been told.
  // May be called from any strand; resumes on the caller's executor.
  asio::awaitable<Error> SendMessage(std::string_view message, SendArg args = {});

  // Writes a Stream Begin (event 0) or Stream Is Recorded (event 4) naming
  // message stream `stream`: a connection with several streams tells each
  // its own.
  asio::awaitable<Error> SendStreamEvent(std::uint16_t event, std::uint32_t stream);

  // Writes one audio or video packet (the four audio/video names go here).
  asio::awaitable<Error> sendAVMessage(const SendPacket& av, bool isAudio, bool isFirst);

  // Writes a batch of audio/video messages in one gather write; payloads are
  // referenced, not copied, and must stay valid until this returns. Items before
  // a failing one (an empty payload fails with ErrChunk) are still written.
  // May be called from any strand; resumes on the caller's executor.
  asio::awaitable<Error> SendAV(std::span<const AVItem> items);

  // A player's batch write without a coroutine, so that the steady state
  // allocates nothing: the caller owns `job`, keeps it and the items alive until
  // `then` has run, and calls this on the connection's strand; `then` runs there too.
  // The messages go out on the job's `streamID`, the player's message stream.
  struct WriteJob;
  void StartSendAV(WriteJob& job, std::span<const AVItem> items, SendDone then);

  // Closes the stream; pending and later writes fail.
  void Close();

  // Acknowledgement window, set by the peer and read by both sides; message
  // stream id of outgoing media and stream events. (Beside the write side's
  // state below, which every write reads them with.)
  std::atomic<std::uint32_t> bandwidth{524288};
  std::atomic<std::uint32_t> streamID{0};

  // Only on the connection's strand.
  ChunkReader& Reader() { return reader_; }
  ChunkWriter& Writer() { return writer_; }
  std::uint32_t readChunkSize() const { return reader_.readChunkSize; }
  std::uint32_t writeChunkSize() const { return writer_.writeChunkSize; }
  const Strand& ConnStrand() const { return strand_; }
  // The socket's descriptor, for its options; -1 for other streams or once closed.
  int SendHandle() const { return sendHandle_; }
  // The players' drains that this connection's media woke, run before the
  // connection waits for more (see FanoutWakes): a publisher opens Collect on
  // it around each message it hands to its room.
  FanoutWakes& Fanout() { return fanout_; }

 private:
  using Done = asio::any_completion_handler<void(Error)>;

  asio::awaitable<Error> readChunk(Chunk& out);
  // The job lives in the awaiting coroutine's frame until it completes.
  asio::awaitable<Error> submit(WriteJob* job);
  void enqueue(WriteJob* job);
  void writeLoop();
  void finishInFlight(const Error& err);
  static void complete(WriteJob& job, Error err);
  asio::awaitable<Error> writeMessage(std::uint8_t type, std::uint32_t msgStreamID, std::vector<std::uint8_t> payload,
                                      std::uint32_t newChunkSize = 0);

  // Write side, on strand_: what every write touches comes first, together
  // (a write to each of thousands of players finds little of it in cache).
  std::unique_ptr<ByteStream> stream_;
  int sendHandle_ = -1;   // stream_'s SendHandle, until Close
  bool writing_ = false;  // the writer runs, or its socket write is in flight
  // Jobs waiting, in order, and the jobs of the write in flight (through
  // WriteJob::next).
  WriteJob* queueHead_ = nullptr;
  WriteJob* queueTail_ = nullptr;
  WriteJob* inFlight_ = nullptr;
  ChunkWriter writer_;
  std::chrono::steady_clock::time_point start_;
  Error writeErr_;
  Strand strand_;
  ErasedWriteMemory writeMemory_;  // the one socket write in flight

 public:
  double objectEncoding = 0;
  std::string appName;
  std::function<std::uint32_t(std::uint32_t)> nextStreamID = [](std::uint32_t) { return NextGlobalStreamID(); };

 private:
  // Read side, on strand_.
  // Commands only until the connection publishes, which raises the bound.
  ChunkReader reader_{kMaxIncompleteBytesBeforePublish};
  // Reads start small (a player sends little: acknowledgements, a few
  // commands) and grow, by four times at once, up to kMaxReadBuffer
  // once a read fills the buffer: a publisher the server is behind on is read
  // in large steps, so that everything that arrived meanwhile reaches the
  // players together and goes out to each in one write.
  static constexpr std::size_t kReadBuffer = 512;
  static constexpr std::size_t kMaxReadBuffer = 65536;
  std::vector<std::uint8_t> rbuf_ = std::vector<std::uint8_t>(kReadBuffer);
  std::size_t rpos_ = 0, rlen_ = 0;
  FanoutWakes fanout_;  // on strand_; flushed before every wait of the reader
};

// A player's batch writes use the first fields only, which sit together.
struct NetConnection::WriteJob {
  WriteJob* next = nullptr;  // in the connection's queue or write in flight
  // A batch of audio/video messages (its caller keeps the items alive) ...
  bool av = false;
  std::span<const AVItem> items;
  Error result;
  // How the caller learns the result: a callback run on the connection's
  // strand, or a coroutine's handler, resumed on its own executor (built in
  // place: the handler type's move assignment recurses in this Asio version).
  std::optional<SendDone> then;
  std::optional<Done> done;
  asio::any_io_executor callerEx;
  // The message stream of the batch's messages, or of the message below.
  std::uint32_t streamID = 0;
  // ... or a command or control message on chunk stream 2.
  std::uint8_t type = 0;
  std::vector<std::uint8_t> payload;
  std::uint32_t newChunkSize = 0;  // applied right after this message when not 0
};

}  // namespace halvec::rtmp
