/*
 * Builds the bytes an RTMP client sends and parses those it receives. The sending half is
 * stateless: the command builders return AMF0 payloads and AppendMessage cuts a payload into
 * chunks. The receiving half is a state machine that Put drives over input split at any byte, from
 * basic header to message header to payload; headerDone starts or resumes a message and complete
 * delivers it. Each chunk stream keeps its own message state because chunks of different streams
 * may interleave, while the phase, header buffer and chunk size are shared.
 */
#include "bench/load/rtmp_client.h"

#include <algorithm>
#include <random>

#include "halvec/util/big_little_endian.h"

namespace halvec::bench {

using rtmp::AMFObject;
using rtmp::AMFObjects;

namespace {

inline const Error ErrChunkInMessage = Error::New("rtmp: a new message header in the middle of a message");

std::vector<std::uint8_t> bytesOf(const rtmp::AMF& a) {
  auto b = a.Bytes();
  return {b.begin(), b.end()};
}

bool isControl(std::uint8_t t) { return t >= 1 && t <= 7; }
bool isMedia(std::uint8_t t) { return t == 8 || t == 9; }
// Type 22, the aggregate message, is also kept whole and goes to OnCommand, so media packed inside
// it does not reach OnMedia.
bool isCommand(std::uint8_t t) { return (t >= 15 && t <= 20) || t == 22; }

}  // namespace

std::vector<std::uint8_t> ClientHello() {
  std::vector<std::uint8_t> out(1 + kHandshakeSize, 0);
  out[0] = 3;
  std::minstd_rand rng(std::random_device{}());
  for (std::size_t i = 9; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(rng());
  return out;
}

void AppendMessage(std::vector<std::uint8_t>& out, std::uint32_t csid, std::uint8_t type, std::uint32_t streamID,
                   std::uint32_t ts, std::span<const std::uint8_t> payload, std::uint32_t chunkSize) {
  // The value 0xFFFFFF in the 24-bit field announces an extended timestamp, so a timestamp of
  // exactly that value needs the long form too.
  const bool ext = ts >= 0xFFFFFF;
  std::uint8_t h[16];
  // One-byte basic header with format 0 in the top bits. csid must be 2 to 63: 0 and 1 announce
  // longer headers, and higher bits are cut off.
  h[0] = static_cast<std::uint8_t>(csid & 0x3F);
  bigEndian::PutUint24(h + 1, ext ? 0xFFFFFF : ts);
  bigEndian::PutUint24(h + 4, static_cast<std::uint32_t>(payload.size()));
  h[7] = type;
  littleEndian::PutUint32(h + 8, streamID);
  std::size_t n = 12;
  if (ext) bigEndian::PutUint32(h + n, ts), n += 4;
  out.insert(out.end(), h, h + n);
  std::size_t off = 0;
  // Runs at least once, so an empty payload still sends its header. With chunkSize 128, 300 bytes
  // go out as 128, 128 and 44. chunkSize must not be 0, or a non-empty payload would never
  // advance.
  for (;;) {
    std::size_t take = std::min<std::size_t>(chunkSize, payload.size() - off);
    out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(off),
               payload.begin() + static_cast<std::ptrdiff_t>(off + take));
    off += take;
    if (off >= payload.size()) break;
    out.push_back(static_cast<std::uint8_t>(0xC0 | (csid & 0x3F)));
    if (ext) {
      std::uint8_t e[4];
      bigEndian::PutUint32(e, ts);
      out.insert(out.end(), e, e + 4);
    }
  }
}

std::vector<std::uint8_t> ConnectCommand(const std::string& app, const std::string& tcURL, bool publisher) {
  AMFObjects o;
  o["app"] = app;
  o["tcUrl"] = tcURL;
  if (publisher) {
    o["type"] = "nonprivate";
    o["flashVer"] = "FMLE/3.0 (compatible; halvec-load)";
  } else {
    o["flashVer"] = "LNX 9,0,124,2";
    o["fpad"] = false;
    o["capabilities"] = 15.0;
    o["audioCodecs"] = 4071.0;
    o["videoCodecs"] = 252.0;
    o["videoFunction"] = 1.0;
  }
  auto a = rtmp::newAMFEncoder();
  a.writeString("connect");
  a.writeNumber(1);
  a.encodeObject(o);
  return bytesOf(a);
}

std::vector<std::uint8_t> CreateStreamCommand(double txn) {
  auto a = rtmp::newAMFEncoder();
  a.writeString("createStream");
  a.writeNumber(txn);
  // Null fills the command object slot that precedes the arguments.
  a.writeNull();
  return bytesOf(a);
}

std::vector<std::uint8_t> PlayCommand(double txn, const std::string& stream) {
  auto a = rtmp::newAMFEncoder();
  a.writeString("play");
  a.writeNumber(txn);
  a.writeNull();
  a.writeString(stream);
  a.writeNumber(-2000);  // live or recorded, as ffmpeg asks
  return bytesOf(a);
}

std::vector<std::uint8_t> PublishCommand(double txn, const std::string& stream) {
  auto a = rtmp::newAMFEncoder();
  a.writeString("publish");
  a.writeNumber(txn);
  a.writeNull();
  a.writeString(stream);
  a.writeString("live");
  return bytesOf(a);
}

std::vector<std::uint8_t> MetaDataMessage(double width, double height, double fps, double videoKbps, double audioKbps) {
  AMFObjects o;
  o["width"] = width;
  o["height"] = height;
  o["framerate"] = fps;
  o["videocodecid"] = 7.0;
  o["videodatarate"] = videoKbps;
  o["audiocodecid"] = 10.0;
  o["audiodatarate"] = audioKbps;
  o["audiosamplerate"] = 44100.0;
  o["stereo"] = true;
  auto a = rtmp::newAMFEncoder();
  // The leading name asks the server to store the onMetaData that follows as the stream's
  // metadata.
  a.writeString("@setDataFrame");
  a.writeString("onMetaData");
  a.encodeObject(o);
  return bytesOf(a);
}

std::vector<std::uint8_t> Uint32Payload(std::uint32_t v) {
  std::vector<std::uint8_t> b(4);
  bigEndian::PutUint32(b.data(), v);
  return b;
}

std::vector<std::uint8_t> UserControlPayload(std::uint16_t event, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> b;
  b.reserve(2 + data.size());
  b.push_back(static_cast<std::uint8_t>(event >> 8));
  b.push_back(static_cast<std::uint8_t>(event));
  for (std::uint8_t x : data) b.push_back(x);
  return b;
}

std::pair<Command, Error> ParseCommand(std::span<const std::uint8_t> body) {
  Command c;
  auto a = rtmp::newAMFDecoder(body);
  auto [name, err] = a.decodeObject();
  if (err) return {c, err};
  // A first value that is not a string leaves Name empty and is no error.
  if (auto* s = name.Get<std::string>()) c.Name = *s;
  // A body with only a name is accepted, with Txn left at 0.
  if (a.Len() == 0) return {c, Error()};
  auto [txn, err2] = a.decodeObject();
  if (err2) return {c, err2};
  c.Txn = txn.Number();
  while (a.Len() > 0) {
    auto [v, e] = a.decodeObject();
    if (e) return {c, e};
    c.Args.push_back(std::move(v));
  }
  return {c, Error()};
}

std::string StatusCode(const Command& c) {
  for (const AMFObject& v : c.Args) {
    AMFObject code = rtmp::DecodeAMFObject(v, "code");
    if (auto* s = code.Get<std::string>()) return *s;
  }
  return "";
}

// ---- reader ----

RtmpReader::Stream& RtmpReader::stream(std::uint32_t csid) {
  // Streams are created on first use and held by pointer, so cur_ stays valid while high_ grows.
  std::unique_ptr<Stream>& slot = csid < low_.size() ? low_[csid] : high_[csid];
  if (!slot) slot = std::make_unique<Stream>();
  return *slot;
}

Error RtmpReader::headerDone() {
  Stream& s = *cur_;
  const std::uint8_t* h = hdr_.data();
  // Only format 3 may continue a message. Another format would replace the timestamp, and perhaps
  // the length and type, under a partly received body.
  if (fmt_ != 3 && s.inMessage) return ErrChunkInMessage;
  std::uint32_t field = fmt_ < 3 ? bigEndian::Uint24(h) : 0;
  std::size_t base = fmt_ == 0 ? 11 : fmt_ == 1 ? 7 : fmt_ == 2 ? 3 : 0;
  // Format 3 has no timestamp field to test, so the stream's last full header decides whether four
  // extended bytes follow. Here they are read past without changing the timestamp.
  bool ext = fmt_ < 3 ? field == 0xFFFFFF : s.ext;
  std::uint32_t extValue = ext ? bigEndian::Uint32(h + base) : 0;
  if (fmt_ < 3) {
    s.ext = ext;
    std::uint32_t v = ext ? extValue : field;
    // Format 0 carries an absolute time, formats 1 and 2 a delta. Format 0 at 1000, then format 1
    // with 40, gives 1040; a format 3 chunk that begins the next message repeats the delta and
    // gives 1080. One that continues a message leaves the time alone.
    if (fmt_ == 0) {
      s.ts = v;
      s.delta = 0;
    } else {
      s.delta = v;
      s.ts += v;
    }
    if (fmt_ <= 1) {
      s.length = bigEndian::Uint24(h + 3);
      s.type = h[6];
    }
    if (fmt_ == 0) s.streamID = littleEndian::Uint32(h + 7);
  } else if (!s.inMessage) {
    s.ts += s.delta;
  }
  if (!s.inMessage) {
    s.inMessage = true;
    s.got = 0;
    s.peekLen = 0;
    s.body.clear();
  }
  // A chunk ends at the chunk size or at the end of the message, whichever comes first.
  left_ = std::min<std::size_t>(chunkSize_, s.length - s.got);
  phase_ = Phase::Payload;
  // An empty message must complete here, since the payload phase would run only when another byte
  // arrives.
  if (left_ == 0) {
    phase_ = Phase::Basic;
    return complete(s);
  }
  return Error();
}

Error RtmpReader::complete(Stream& s) {
  s.inMessage = false;
  const std::uint8_t t = s.type;
  // Media goes first because its body is never filled and would be taken for a skipped one below.
  // The spans handed to the handler point into buffers that the stream's next message reuses.
  if (isMedia(t)) {
    h_.OnMedia(t, s.ts, {s.peek.data(), s.peekLen}, s.length);
    return Error();
  }
  if (s.body.size() != s.length) return Error();  // too large to keep: skipped
  std::span<const std::uint8_t> body = s.body;
  if (t == 1) {
    if (body.size() < 4) return ErrRTMPChunkSize;
    std::uint32_t size = bigEndian::Uint32(body.data()) & 0x7FFFFFFF;
    if (size == 0 || size > 0xFFFFFF) return ErrRTMPChunkSize;
    // Takes effect at the next chunk header, where left_ is computed, and before OnControl runs,
    // so the handler already sees the new ChunkSize().
    chunkSize_ = size;
  } else if (t == 2 && body.size() >= 4) {
    std::uint32_t csid = bigEndian::Uint32(body.data());
    Stream& other = stream(csid);
    // Drops the partial message, so the next chunk on that stream may start a new one in any
    // format.
    if (&other != &s) other.inMessage = false;
  }
  if (isControl(t)) {
    h_.OnControl(t, body);
  } else if (isCommand(t)) {
    h_.OnCommand(t, s.streamID, body);
  }
  return Error();
}

Error RtmpReader::Put(std::span<const std::uint8_t> in) {
  std::size_t i = 0;
  while (i < in.size()) {
    switch (phase_) {
      case Phase::Basic: {
        std::uint8_t b = in[i++];
        fmt_ = b >> 6;
        csid_ = b & 0x3F;
        have_ = 0;
        if (csid_ <= 1) {
          need_ = csid_ == 0 ? 1 : 2;
          phase_ = Phase::BasicExt;
          break;
        }
        goto startHeader;
      }
      case Phase::BasicExt: {
        hdr_[have_++] = in[i++];
        if (have_ < need_) break;
        // The two-byte form has its low byte first: bytes 10 and 1 give 64 + 10 + 256 = 330.
        csid_ = need_ == 1 ? 64u + hdr_[0] : 64u + hdr_[0] + 256u * hdr_[1];
        have_ = 0;
        goto startHeader;
      }
      case Phase::Header: {
        std::size_t take = std::min(need_ - have_, in.size() - i);
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(i), take,
                    hdr_.begin() + static_cast<std::ptrdiff_t>(have_));
        have_ += take;
        i += take;
        if (have_ < need_) break;
        // Whether four more bytes follow is known only once the base header is in. Comparing need_
        // with the base size makes this extension happen once: after 11 has become 15 the test
        // fails and the header is processed.
        if (fmt_ < 3 &&
            need_ == (fmt_ == 0   ? 11u
                      : fmt_ == 1 ? 7u
                                  : 3u) &&
            bigEndian::Uint24(hdr_.data()) == 0xFFFFFF) {
          need_ += 4;  // the extended timestamp
          break;
        }
        if (Error err = headerDone()) return err;
        break;
      }
      case Phase::Payload: {
        Stream& s = *cur_;
        std::size_t take = std::min(left_, in.size() - i);
        const std::uint8_t* p = in.data() + i;
        if (isMedia(s.type)) {
          // Bytes past the peek limit are counted in got but not stored, which keeps memory per
          // stream small.
          std::size_t room = kMediaPeek - s.peekLen;
          std::size_t copy = std::min(room, take);
          std::copy_n(p, copy, s.peek.begin() + s.peekLen);
          s.peekLen = static_cast<std::uint8_t>(s.peekLen + copy);
        } else if (s.length <= kMaxCommandBody) {
          s.body.insert(s.body.end(), p, p + take);
        }
        s.got += static_cast<std::uint32_t>(take);
        left_ -= take;
        i += take;
        if (left_ == 0) {
          phase_ = Phase::Basic;
          // If the message is not finished, its state waits in the stream while the next basic
          // header may select another one.
          if (s.got == s.length) {
            if (Error err = complete(s)) return err;
          }
        }
        break;
      }
    }
    continue;
  // Reached only by goto, once the chunk stream id is complete; the format and the stream's ext
  // flag then set the header size.
  startHeader:
    cur_ = &stream(csid_);
    need_ = fmt_ == 0 ? 11 : fmt_ == 1 ? 7 : fmt_ == 2 ? 3 : (cur_->ext ? 4 : 0);
    have_ = 0;
    phase_ = Phase::Header;
    // A plain format 3 chunk has no more header bytes, so it is handled without waiting for input.
    if (need_ == 0) {
      if (Error err = headerDone()) return err;
    }
  }
  return Error();
}

}  // namespace halvec::bench
