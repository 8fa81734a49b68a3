#pragma once
// Incremental readers of what HTTP-FLV and WebSocket players receive: the HTTP
// response head, chunked transfer coding, WebSocket frames and the FLV tag
// stream inside them. Like the RTMP reader they keep only a media body's first
// bytes, so a player needs no buffer of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "bench/load/rtmp_client.h"
#include "halvec/base/error.h"

namespace halvec::bench {

inline const Error ErrFLVSignature = Error::New("flv: stream does not start with an FLV header");
inline const Error ErrFLVPrevTagSize = Error::New("flv: previous tag size does not match the tag");
inline const Error ErrChunkedSize = Error::New("http: bad chunk size line");
inline const Error ErrChunkedCRLF = Error::New("http: chunk data not followed by CRLF");
inline const Error ErrHTTPHead = Error::New("http: malformed response head");
inline const Error ErrWSMasked = Error::New("ws: masked frame from the server");
inline const Error ErrWSClosed = Error::New("ws: server sent close");
inline const Error ErrWSFrame = Error::New("ws: bad frame");
inline const Error ErrWSPlainHead = Error::New("ws: plain frame shorter than its 5-byte head");

// Receives audio and video tags: type 8 or 9, timestamp, the first bytes of the
// body and the body's length.
class MediaSink {
 public:
  virtual ~MediaSink() = default;
  virtual void OnMedia(std::uint8_t type, std::uint32_t ts, std::span<const std::uint8_t> head,
                       std::uint32_t length) = 0;
};

// The FLV file header, then tags with their previous-tag sizes, which are checked.
class FlvParser {
 public:
  explicit FlvParser(MediaSink& sink) : sink_(sink) {}
  Error Put(std::span<const std::uint8_t> in);

 private:
  enum class Phase : std::uint8_t { FileHeader, Skip, TagHeader, Body, Trailer };
  MediaSink& sink_;
  Phase phase_ = Phase::FileHeader;
  std::array<std::uint8_t, 13> buf_{};
  std::size_t have_ = 0;
  std::uint64_t skip_ = 0;
  std::uint8_t type_ = 0;
  std::uint32_t size_ = 0, ts_ = 0, got_ = 0;
  std::uint8_t peekLen_ = 0;
  std::array<std::uint8_t, kMediaPeek> peek_{};
};

// A parsed HTTP response head.
struct HTTPHead {
  int Status = 0;
  std::map<std::string, std::string> Headers;  // names in lower case
  bool Chunked() const;
};
// Parses the head up to, not including, the blank line.
std::pair<HTTPHead, Error> ParseHTTPHead(std::string_view head);

// Chunked transfer coding in, the body out to an FLV parser.
class ChunkedDecoder {
 public:
  explicit ChunkedDecoder(FlvParser& next) : next_(next) {}
  Error Put(std::span<const std::uint8_t> in);
  bool Finished() const { return phase_ == Phase::Done; }

 private:
  enum class Phase : std::uint8_t { Size, Ext, SizeLF, Data, DataCR, DataLF, Done };
  FlvParser& next_;
  Phase phase_ = Phase::Size;
  std::uint64_t size_ = 0;
  int digits_ = 0;
};

// Server-to-client WebSocket frames. FLV mode passes the payloads of data
// frames on as one byte stream; plain mode reads each message as the 5-byte
// head (kind, big-endian timestamp) and a media body.
class WsFrameParser {
 public:
  WsFrameParser(FlvParser& flv) : flv_(&flv) {}
  WsFrameParser(MediaSink& plain) : plain_(&plain) {}
  Error Put(std::span<const std::uint8_t> in);

 private:
  enum class Phase : std::uint8_t { Head, Payload };
  Error payload(std::span<const std::uint8_t> p);
  Error messageEnd();
  FlvParser* flv_ = nullptr;
  MediaSink* plain_ = nullptr;
  Phase phase_ = Phase::Head;
  std::array<std::uint8_t, 14> hdr_{};
  std::size_t have_ = 0, need_ = 2;
  std::uint8_t opcode_ = 0;
  bool fin_ = false, control_ = false;
  std::uint64_t left_ = 0;
  // plain-mode message
  std::uint64_t msgLen_ = 0;
  std::array<std::uint8_t, 5> head_{};
  std::uint8_t peekLen_ = 0;
  std::array<std::uint8_t, kMediaPeek> peek_{};
  std::uint8_t controlOp_ = 0;
};

// The Sec-WebSocket-Accept value for a key.
std::string WebSocketAccept(std::string_view key);

}  // namespace halvec::bench
