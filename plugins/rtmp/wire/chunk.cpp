#include "plugins/rtmp/wire/chunk.h"

#include <atomic>

#include <algorithm>
#include <cstring>

#include "halvec/pool/scratch_pool.h"
#include "halvec/util/big_little_endian.h"

namespace halvec::rtmp {

// ---- encoders ----

std::size_t PutBasicHeader(std::uint8_t* out, std::uint8_t format, std::uint32_t csid) {
  const auto f = static_cast<std::uint8_t>(format << 6);
  if (csid < 64) {
    out[0] = static_cast<std::uint8_t>(f | csid);
    return 1;
  }
  if (csid < 320) {
    out[0] = f;
    out[1] = static_cast<std::uint8_t>(csid - 64);
    return 2;
  }
  out[0] = static_cast<std::uint8_t>(f | 1);
  out[1] = static_cast<std::uint8_t>((csid - 64) & 0xFF);
  out[2] = static_cast<std::uint8_t>((csid - 64) >> 8);
  return 3;
}

namespace {

constexpr std::uint32_t kMaxCsid = 65599;

Error checkChunk(const ChunkHeader& head, std::span<const std::uint8_t> payload, std::uint32_t size) {
  if (size == 0 || size > kMaxWriteChunkSize || payload.empty()) return ErrChunk;
  if (head.ChunkStreamID < 2 || head.ChunkStreamID > kMaxCsid) return ErrChunk;
  return {};
}

// The 3-byte field and, when one is needed, the extended timestamp. A header
// whose field already says 0xFFFFFF keeps its extended timestamp; a value that
// does not fit 24 bits goes out whole in the extended field, since a truncated
// field would tell the peer a wrong time.
bool extendedOf(const ChunkHeader& head, std::uint32_t& field, std::uint32_t& ext) {
  if (head.Timestamp == kExtendedTimestampMark) {
    field = kExtendedTimestampMark;
    ext = head.ExtendTimestamp;
    return true;
  }
  if (head.Timestamp > kExtendedTimestampMark) {
    field = kExtendedTimestampMark;
    ext = head.Timestamp;
    return true;
  }
  field = head.Timestamp;
  ext = 0;
  return false;
}

void finishChunk(std::span<const std::uint8_t> payload, std::uint32_t size, EncodedChunk& out) {
  const std::size_t n = std::min<std::size_t>(size, payload.size());
  out.Payload = payload.first(n);
  out.Need = payload.subspan(n);
}

Error encodeFull(const ChunkHeader& head, std::span<const std::uint8_t> payload, std::uint32_t size, EncodedChunk& out,
                 std::uint8_t format) {
  if (Error e = checkChunk(head, payload, size)) return e;
  std::uint8_t* p = out.Header.data();
  std::size_t n = PutBasicHeader(p, format, head.ChunkStreamID);
  std::uint32_t field = 0, ext = 0;
  const bool hasExt = extendedOf(head, field, ext);
  bigEndian::PutUint24(p + n, field);
  bigEndian::PutUint24(p + n + 3, head.MessageLength);
  p[n + 6] = head.MessageTypeID;
  n += 7;
  if (format == 0) {
    littleEndian::PutUint32(p + n, head.MessageStreamID);
    n += 4;
  }
  if (hasExt) {
    bigEndian::PutUint32(p + n, ext);
    n += 4;
  }
  out.HeaderLen = n;
  finishChunk(payload, size, out);
  return {};
}

}  // namespace

Error encodeChunk12(const ChunkHeader& head, std::span<const std::uint8_t> payload, std::uint32_t size,
                    EncodedChunk& out) {
  return encodeFull(head, payload, size, out, 0);
}

Error encodeChunk8(const ChunkHeader& head, std::span<const std::uint8_t> payload, std::uint32_t size,
                   EncodedChunk& out) {
  return encodeFull(head, payload, size, out, 1);
}

Error encodeChunk1(const ChunkHeader& head, std::span<const std::uint8_t> payload, std::uint32_t size,
                   EncodedChunk& out) {
  if (Error e = checkChunk(head, payload, size)) return e;
  std::uint8_t* p = out.Header.data();
  std::size_t n = PutBasicHeader(p, 3, head.ChunkStreamID);
  std::uint32_t field = 0, ext = 0;
  if (extendedOf(head, field, ext)) {
    bigEndian::PutUint32(p + n, ext);
    n += 4;
  }
  out.HeaderLen = n;
  finishChunk(payload, size, out);
  return {};
}

// ---- reader ----

namespace {
// Every reader's partial bytes together. A relaxed counter is enough: the bound
// is a guard against exhaustion, not an exact quota.
std::atomic<std::size_t> gProcessIncomplete{0};
std::atomic<std::size_t> gProcessLimit{kMaxProcessIncompleteBytes};
}  // namespace

ChunkReader::ChunkReader(std::size_t limit) : limit_(limit) {}
ChunkReader::~ChunkReader() { setHeld(0); }

std::size_t ChunkReader::ProcessIncompleteBytes() { return gProcessIncomplete.load(std::memory_order_relaxed); }

void ChunkReader::SetProcessIncompleteLimit(std::size_t limit) {
  gProcessLimit.store(limit, std::memory_order_relaxed);
}

// The one place that changes what this reader holds, so the process's total
// follows it on every way in and out.
void ChunkReader::setHeld(std::size_t bytes) {
  if (bytes >= incompleteBytes_) {
    gProcessIncomplete.fetch_add(bytes - incompleteBytes_, std::memory_order_relaxed);
  } else {
    gProcessIncomplete.fetch_sub(incompleteBytes_ - bytes, std::memory_order_relaxed);
  }
  incompleteBytes_ = bytes;
}

std::size_t ChunkReader::StreamStateBytes() {
  // The record and, past the inline table, a hash node with its bucket.
  return sizeof(Stream) + 64;
}

Error ChunkReader::stream(std::uint32_t csid, Stream*& out) {
  std::unique_ptr<Stream>* slot;
  if (csid < low_.size()) {
    slot = &low_[csid];
  } else {
    auto it = high_.find(csid);
    if (it != high_.end()) {
      out = it->second.get();
      return {};
    }
    slot = nullptr;
  }
  if (slot && *slot) {
    out = slot->get();
    return {};
  }
  // A peer names any of 65 599 chunk streams: each one's state is kept for
  // the connection's life, so their number and their bytes are bounded.
  if (streams_ >= kMaxChunkStreams) return ErrTooManyChunkStreams;
  if (HeldBytes() + StreamStateBytes() > limit_) return ErrIncompleteBodyLimit;
  if (!slot) slot = &high_[csid];
  *slot = std::make_unique<Stream>();
  (*slot)->header.ChunkStreamID = csid;
  (*slot)->header.ChunkType = fmt_;
  ++streams_;
  out = slot->get();
  return {};
}

const ChunkReader::Stream* ChunkReader::findStream(std::uint32_t csid) const {
  if (csid < low_.size()) return low_[csid].get();
  auto it = high_.find(csid);
  return it == high_.end() ? nullptr : it->second.get();
}

const ChunkHeader* ChunkReader::Header(std::uint32_t csid) const {
  const Stream* s = findStream(csid);
  return s ? &s->header : nullptr;
}

bool ChunkReader::HasPartial(std::uint32_t csid) const {
  const Stream* s = findStream(csid);
  return s && s->partial;
}

void ChunkReader::Abort(std::uint32_t csid) {
  Stream* s = const_cast<Stream*>(findStream(csid));
  if (!s || !s->partial) return;
  setHeld(incompleteBytes_ - s->body.capacity());
  s->body.Reset();
  s->partial = false;
}

namespace {
constexpr std::size_t kMessageHeaderSize[4] = {11, 7, 3, 0};
}

Error ChunkReader::startChunk() {
  if (Error e = stream(csid_, cur_)) return e;
  if (fmt_ != 3 && cur_->partial) return ErrIncompleteRtmpBody;
  hdrHave_ = 0;
  extRead_ = false;
  hdrNeed_ = kMessageHeaderSize[fmt_];
  // A format 3 chunk repeats the extended timestamp of its stream's header, the
  // way every peer that sends timestamps past 24 bits writes it.
  if (fmt_ == 3 && cur_->header.Timestamp == kExtendedTimestampMark) {
    hdrNeed_ = 4;
    extRead_ = true;
  }
  phase_ = Phase::MessageHeader;
  return {};
}

void ChunkReader::finishHeader() {
  ChunkHeader& h = cur_->header;
  h.ChunkType = fmt_;
  const std::uint8_t* p = hdr_.data();
  if (fmt_ <= 2) h.Timestamp = bigEndian::Uint24(p);
  if (fmt_ <= 1) {
    h.MessageLength = bigEndian::Uint24(p + 3);
    h.MessageTypeID = p[6];
  }
  if (fmt_ == 0) h.MessageStreamID = littleEndian::Uint32(p + 7);
  if (extRead_) h.ExtendTimestamp = bigEndian::Uint32(p + hdrNeed_ - 4);

  if (!cur_->partial) {
    cur_->partial = true;
    cur_->body = Slice();
    // Every header but format 0 carries a delta; a format 3 header repeats the
    // stream's last field, and so its last delta.
    cur_->timestamp = fmt_ == 0 ? h.RealTimestamp() : cur_->timestamp + h.RealTimestamp();
  }
  const std::size_t held = cur_->body.size();
  chunkLeft_ = std::min<std::size_t>(readChunkSize, h.MessageLength - held);
  chunkRead_ = 0;
  phase_ = Phase::Payload;
}

Error ChunkReader::checkLimits(std::size_t cap, std::size_t want) const {
  if (HeldBytes() - cap + want > limit_) return ErrIncompleteBodyLimit;
  if (want > cap && ProcessIncompleteBytes() + (want - cap) > gProcessLimit.load(std::memory_order_relaxed)) {
    return ErrProcessIncompleteLimit;
  }
  return {};
}

Error ChunkReader::reserve(Stream& s, std::size_t need) {
  const std::size_t cap = s.body.capacity();
  if (need <= cap) return {};
  const std::size_t len = s.header.MessageLength;
  const std::size_t want = std::min(len, std::max({need, cap * 2, std::min(kInitialBodyReserve, limit_)}));
  if (Error e = checkLimits(cap, want)) return e;
  Slice grown = GetSlice(want);
  // The pool rounds up to its size classes; what counts is what is held.
  if (Error e = checkLimits(cap, grown.capacity())) return e;
  const std::size_t held = s.body.size();
  if (held) std::memcpy(grown.data(), s.body.data(), held);
  grown.resize(held);
  setHeld(incompleteBytes_ - cap + grown.capacity());
  s.body = std::move(grown);
  return {};
}

bool ChunkReader::endChunk() {
  phase_ = Phase::Basic;
  Stream& s = *cur_;
  if (s.body.size() < s.header.MessageLength) return false;
  // Complete: the body leaves the partial table with its bytes.
  setHeld(incompleteBytes_ - s.body.capacity());
  done_.Header = s.header.Clone();
  done_.Body = std::move(s.body);
  done_.Timestamp = s.timestamp;
  done_.MsgData = std::monostate{};
  s.partial = false;
  GetRtmpMessage(done_);
  ready_ = true;
  return true;
}

ChunkReader::PutResult ChunkReader::Put(std::span<const std::uint8_t> in) {
  PutResult r;
  if (ready_) {
    r.Complete = true;
    return r;
  }
  std::size_t i = 0;
  const std::size_t n = in.size();
  auto finish = [&]() {
    readSeqNum += static_cast<std::uint32_t>(i);
    r.Consumed = i;
    r.Complete = ready_;
    return r;
  };
  auto fail = [&](Error e) {
    r.Err = std::move(e);
    return finish();
  };
  // After a complete message header: a chunk may carry no payload at all (a
  // message of length 0, or a chunk size of 0).
  auto headerDone = [&]() {
    finishHeader();
    return chunkLeft_ == 0 && endChunk();
  };
  // Copies header bytes into hdr_ until hdrNeed_ are there; false while some are missing.
  auto gather = [&]() {
    const std::size_t k = std::min(hdrNeed_ - hdrHave_, n - i);
    std::memcpy(hdr_.data() + hdrHave_, in.data() + i, k);
    hdrHave_ += k;
    i += k;
    return hdrHave_ == hdrNeed_;
  };
  while (i < n) {
    switch (phase_) {
      case Phase::Basic: {
        const std::uint8_t b = in[i++];
        fmt_ = b >> 6;
        const std::uint32_t low = b & 0x3F;
        if (low <= 1) {
          hdrHave_ = 0;
          hdrNeed_ = low + 1;
          phase_ = Phase::BasicExt;
          break;
        }
        csid_ = low;
        if (Error e = startChunk()) return fail(e);
        if (hdrNeed_ == 0 && headerDone()) return finish();
        break;
      }
      case Phase::BasicExt: {
        if (!gather()) break;
        csid_ = 64 + hdr_[0] + (hdrNeed_ == 2 ? 256u * hdr_[1] : 0u);
        if (Error e = startChunk()) return fail(e);
        if (hdrNeed_ == 0 && headerDone()) return finish();
        break;
      }
      case Phase::MessageHeader: {
        if (!gather()) break;
        if (fmt_ <= 2 && !extRead_ && bigEndian::Uint24(hdr_.data()) == kExtendedTimestampMark) {
          hdrNeed_ += 4;
          extRead_ = true;
          break;
        }
        if (headerDone()) return finish();
        break;
      }
      case Phase::Payload: {
        Stream& s = *cur_;
        const std::size_t k = std::min(chunkLeft_, n - i);
        if (Error e = reserve(s, s.body.size() + k)) return fail(e);
        const std::size_t held = s.body.size();
        s.body.resize(held + k);
        std::memcpy(s.body.data() + held, in.data() + i, k);
        i += k;
        chunkLeft_ -= k;
        chunkRead_ += k;
        if (chunkLeft_ == 0 && endChunk()) return finish();
        break;
      }
    }
  }
  return finish();
}

Chunk ChunkReader::Take() {
  ready_ = false;
  Chunk c = std::move(done_);
  done_ = Chunk();
  return c;
}

Error ChunkReader::ReadError(const Error& err) const {
  auto eofOr = [&](bool partialField) {
    if (err == ErrEOF && partialField) return ErrUnexpectedEOF;
    return err;
  };
  switch (phase_) {
    case Phase::Basic:
      return err;
    case Phase::BasicExt:
      return Error::New("get chunk stream id error :" + err.String());
    case Phase::MessageHeader: {
      // Fields are read one by one: an end inside a field is an unexpected one.
      static constexpr std::size_t kBounds[4][6] = {
          {0, 3, 6, 7, 11, 15}, {0, 3, 6, 7, 11, 11}, {0, 3, 7, 7, 7, 7}, {0, 4, 4, 4, 4, 4}};
      bool atBound = false;
      for (std::size_t b : kBounds[fmt_]) atBound |= (hdrHave_ == b);
      return Error::New("get chunk type error :" + eofOr(!atBound).String());
    }
    case Phase::Payload:
      return eofOr(chunkRead_ > 0);
  }
  return err;
}

// ---- writer ----

std::unique_ptr<ChunkWriter::Scratch> ChunkWriter::takeScratch() { return net::ScratchPool<Scratch>::Take(); }

void ChunkWriter::giveScratch(std::unique_ptr<Scratch> s) { net::ScratchPool<Scratch>::Give(std::move(s)); }

ChunkWriter::ChunkWriter() = default;

ChunkWriter::~ChunkWriter() { End(); }

void ChunkWriter::Begin() {
  Scratch& s = sc();
  s.bytes.clear();
  s.pieces.clear();
  s.buffers.clear();
  s.control.clear();
  bytes_ = 0;
}

void ChunkWriter::End() {
  if (s_) giveScratch(std::move(s_));
}

void ChunkWriter::pushHeader(const EncodedChunk& c) {
  auto& bytes = sc().bytes;
  auto& pieces = sc().pieces;
  const std::size_t off = bytes.size();
  bytes.insert(bytes.end(), c.Header.begin(), c.Header.begin() + c.HeaderLen);
  // Consecutive header bytes share one buffer.
  if (!pieces.empty() && pieces.back().data == nullptr && pieces.back().offset + pieces.back().len == off) {
    pieces.back().len += c.HeaderLen;
  } else {
    pieces.push_back({nullptr, off, c.HeaderLen});
  }
  bytes_ += c.HeaderLen;
}

void ChunkWriter::pushPayload(std::span<const std::uint8_t> p) {
  sc().pieces.push_back({p.data(), 0, p.size()});
  bytes_ += p.size();
}

Error ChunkWriter::add(const ChunkHeader& head, bool full, std::span<const std::uint8_t> payload, AVPacket* packet) {
  EncodedChunk c;
  Error e = full ? encodeChunk12(head, payload, writeChunkSize, c) : encodeChunk8(head, payload, writeChunkSize, c);
  if (e) return e;
  std::uint32_t field = 0, ext = 0;
  if (packet && !c.Need.empty() && !extendedOf(head, field, ext)) {
    // Past its first header a message's chunks are the same bytes for every
    // connection with this chunk size (no extended timestamp follows their
    // one-byte headers): one copy, made by the first, goes out to all. The
    // copy is made only while the slice pool has room for it.
    const std::uint32_t key = (head.ChunkStreamID << 17) | writeChunkSize;
    std::span<const std::uint8_t> rest = packet->SharedForm(key, [&](Slice& out) {
      EncodedChunk k;
      encodeChunk1(head, c.Need, writeChunkSize, k);
      const std::size_t pieces = (c.Need.size() + writeChunkSize - 1) / writeChunkSize;
      out = GetPooledSlice(c.Payload.size() + c.Need.size() + pieces * k.HeaderLen);
      if (out.empty()) return;
      std::uint8_t* o = out.data();
      o = std::copy(c.Payload.begin(), c.Payload.end(), o);
      for (;;) {
        o = std::copy(k.Header.begin(), k.Header.begin() + k.HeaderLen, o);
        o = std::copy(k.Payload.begin(), k.Payload.end(), o);
        if (k.Need.empty()) break;
        const auto more = k.Need;
        encodeChunk1(head, more, writeChunkSize, k);
      }
    });
    if (!rest.empty()) {
      pushHeader(c);
      pushPayload(rest);
      writeSeqNum += static_cast<std::uint32_t>(c.HeaderLen + rest.size());
      return {};
    }
  }
  for (;;) {
    pushHeader(c);
    pushPayload(c.Payload);
    writeSeqNum += static_cast<std::uint32_t>(c.HeaderLen + c.Payload.size());
    if (c.Need.empty()) return {};
    const auto rest = c.Need;
    if (Error e1 = encodeChunk1(head, rest, writeChunkSize, c)) return e1;
  }
}

void ChunkWriter::ackTest() {
  if (writeSeqNum <= bandwidth) return;
  totalWrite += writeSeqNum;
  writeSeqNum = 0;
  // The pair is written straight through, without a test of its own: with a
  // tiny window the test would otherwise fire again inside it without end.
  auto& ack = sc().control.emplace_back();
  bigEndian::PutUint32(ack.data(), totalWrite);
  ChunkHeader h = newChunkHeader(kRtmpMsgAck);
  h.MessageLength = 4;
  add(h, true, {ack.data(), 4});
  // A ping request carries its 4-byte timestamp: players answer or reject a
  // request without one.
  auto& ping = sc().control.emplace_back();
  bigEndian::PutUint16(ping.data(), kRtmpUserPingRequest);
  bigEndian::PutUint32(ping.data() + 2, now);
  h = newChunkHeader(kRtmpMsgUserControl);
  h.MessageLength = 6;
  add(h, true, {ping.data(), 6});
}

Error ChunkWriter::AddMessage(std::uint8_t type, std::uint32_t streamID, std::span<const std::uint8_t> payload) {
  ChunkHeader h = newChunkHeader(type);
  h.MessageLength = static_cast<std::uint32_t>(payload.size());
  h.MessageStreamID = streamID;
  // Nothing of a message that cannot be encoded is written, not even the
  // acknowledgement that would precede it.
  if (Error e = checkChunk(h, payload, writeChunkSize)) return e;
  ackTest();
  return add(h, true, payload);
}

Error ChunkWriter::AddAV(const AVItem& item, std::uint32_t streamID) {
  if (item.IsData) return addData(item, streamID);
  Last& last = item.IsAudio ? lastAudio_ : lastVideo_;
  const bool full = item.IsFirst || !last.valid || last.streamID != streamID || item.Timestamp < last.timestamp;
  const std::uint32_t ts = full ? item.Timestamp : item.Timestamp - last.timestamp;
  ChunkHeader h =
      newRtmpHeader(item.IsAudio ? kRtmpCsidAudio : kRtmpCsidVideo, ts, static_cast<std::uint32_t>(item.Payload.size()),
                    item.IsAudio ? kRtmpMsgAudio : kRtmpMsgVideo, streamID, 0);
  // Checked before the acknowledgement test, as for AddMessage; the header is
  // encoded once, by add.
  if (Error e = checkChunk(h, item.Payload, writeChunkSize)) return e;
  ackTest();
  if (Error e = add(h, full, item.Payload, item.Packet)) return e;
  last = {true, item.Timestamp, streamID};
  return {};
}

Error ChunkWriter::addData(const AVItem& item, std::uint32_t streamID) {
  ChunkHeader h = newRtmpHeader(kRtmpCsidData, item.Timestamp, static_cast<std::uint32_t>(item.Payload.size()),
                                kRtmpMsgAmf0Metadata, streamID, 0);
  if (Error e = checkChunk(h, item.Payload, writeChunkSize)) return e;
  ackTest();
  return add(h, true, item.Payload, item.Packet);
}

const std::vector<boost::asio::const_buffer>& ChunkWriter::Buffers() {
  Scratch& s = sc();
  auto& buffers = s.buffers;
  buffers.clear();
  for (const Piece& p : s.pieces) {
    const std::uint8_t* d = p.data ? p.data : s.bytes.data() + p.offset;
    buffers.emplace_back(d, p.len);
  }
  return buffers;
}

std::span<const boost::asio::const_buffer> ChunkWriter::BuffersAfter(std::size_t n) {
  std::size_t i = 0;
  auto& buffers = sc().buffers;
  while (i < buffers.size() && n >= buffers[i].size()) n -= buffers[i++].size();
  if (i < buffers.size()) buffers[i] += n;
  return std::span<const boost::asio::const_buffer>(buffers).subspan(i);
}

}  // namespace halvec::rtmp
