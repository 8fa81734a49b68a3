#include "bench/load/flv_stream.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "halvec/util/big_little_endian.h"

namespace halvec::bench {

// ---- FLV ----

Error FlvParser::Put(std::span<const std::uint8_t> in) {
  std::size_t i = 0;
  while (i < in.size()) {
    switch (phase_) {
      case Phase::FileHeader: {
        // 13 bytes are the 9-byte FLV header plus the 4-byte size field in front of the first tag.
        // have_ keeps the count across calls, so they may arrive in pieces; tag headers and
        // trailers are gathered the same way.
        std::size_t take = std::min<std::size_t>(13 - have_, in.size() - i);
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(i), take,
                    buf_.begin() + static_cast<std::ptrdiff_t>(have_));
        have_ += take, i += take;
        if (have_ < 13) break;
        if (buf_[0] != 'F' || buf_[1] != 'L' || buf_[2] != 'V') return ErrFLVSignature;
        // The stated header length decides how much more to skip: 9 skips nothing, 13 skips 4. A
        // value below 9 would wrap the unsigned subtraction.
        std::uint32_t offset = bigEndian::Uint32(buf_.data() + 5);
        if (offset < 9) return ErrFLVSignature;
        skip_ = offset - 9;  // header extension before PreviousTagSize0
        have_ = 0;
        phase_ = skip_ ? Phase::Skip : Phase::TagHeader;
        break;
      }
      case Phase::Skip: {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, in.size() - i));
        skip_ -= take, i += take;
        if (skip_ == 0) phase_ = Phase::TagHeader;
        break;
      }
      case Phase::TagHeader: {
        std::size_t take = std::min<std::size_t>(11 - have_, in.size() - i);
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(i), take,
                    buf_.begin() + static_cast<std::ptrdiff_t>(have_));
        have_ += take, i += take;
        if (have_ < 11) break;
        type_ = buf_[0] & 0x1F;
        size_ = bigEndian::Uint24(buf_.data() + 1);
        // The timestamp's top byte follows its low 24 bits, so 00 00 05 and then 01 is 0x01000005.
        ts_ = bigEndian::Uint24(buf_.data() + 4) | std::uint32_t{buf_[7]} << 24;
        got_ = 0, peekLen_ = 0, have_ = 0;
        phase_ = Phase::Body;
        // An empty body needs no input, so the tag is finished here rather than when more bytes
        // come.
        if (size_ == 0) goto bodyDone;
        break;
      }
      case Phase::Body: {
        std::size_t take = std::min<std::size_t>(size_ - got_, in.size() - i);
        std::size_t copy = std::min<std::size_t>(kMediaPeek - peekLen_, take);
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(i), copy, peek_.begin() + peekLen_);
        peekLen_ = static_cast<std::uint8_t>(peekLen_ + copy);
        got_ += static_cast<std::uint32_t>(take), i += take;
        if (got_ < size_) break;
        goto bodyDone;
      }
      case Phase::Trailer: {
        std::size_t take = std::min<std::size_t>(4 - have_, in.size() - i);
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(i), take,
                    buf_.begin() + static_cast<std::ptrdiff_t>(have_));
        have_ += take, i += take;
        if (have_ < 4) break;
        // The trailer repeats the tag's length with its 11 header bytes; a mismatch suggests the
        // tag boundaries are lost, so parsing stops.
        if (bigEndian::Uint32(buf_.data()) != size_ + 11) return ErrFLVPrevTagSize;
        have_ = 0;
        phase_ = Phase::TagHeader;
        break;
      }
    }
    // A break in the switch ends up here; a finished body jumps past it to the label.
    continue;
  bodyDone:
    // Other tags, script data among them, are consumed unreported. The span points into peek_,
    // which the next tag overwrites.
    if (type_ == 8 || type_ == 9) sink_.OnMedia(type_, ts_, {peek_.data(), peekLen_}, size_);
    have_ = 0;
    phase_ = Phase::Trailer;
  }
  return Error();
}

// ---- HTTP ----

bool HTTPHead::Chunked() const {
  // The lower-case name works because ParseHTTPHead() stores names that way; the value is lowered
  // here.
  auto it = Headers.find("transfer-encoding");
  if (it == Headers.end()) return false;
  std::string v = it->second;
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v.find("chunked") != std::string::npos;
}

// Takes the text up to the blank line, which may be included since empty lines are skipped. A line
// without a colon or a name fails the whole head; of repeated headers the last one stays.
std::pair<HTTPHead, Error> ParseHTTPHead(std::string_view head) {
  HTTPHead h;
  std::size_t eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  // 12 characters reach the end of the code in "HTTP/1.1 200", whose three digits start at index
  // 9.
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1.") return {h, ErrHTTPHead};
  std::string_view code = status.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) return {h, ErrHTTPHead};
  h.Status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  while (eol != std::string_view::npos) {
    head = head.substr(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    if (line.empty()) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return {h, ErrHTTPHead};
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    h.Headers[name] = std::string(value);
  }
  return {h, Error()};
}

Error ChunkedDecoder::Put(std::span<const std::uint8_t> in) {
  std::size_t i = 0;
  while (i < in.size()) {
    std::uint8_t c = in[i];
    switch (phase_) {
      case Phase::Size: {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d >= 0) {
          if (++digits_ > 8) return ErrChunkedSize;
          size_ = size_ * 16 + static_cast<std::uint64_t>(d);
        } else if (digits_ > 0 && c == '\r') {
          phase_ = Phase::SizeLF;
        } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
          phase_ = Phase::Ext;
        } else {
          return ErrChunkedSize;  // no digit before it, or no size at all
        }
        ++i;
        break;
      }
      case Phase::Ext:
        if (c == '\r') phase_ = Phase::SizeLF;
        ++i;
        break;
      case Phase::SizeLF:
        if (c != '\n') return ErrChunkedSize;
        ++i;
        digits_ = 0;
        phase_ = size_ == 0 ? Phase::Done : Phase::Data;
        break;
      case Phase::Data: {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size_, in.size() - i));
        if (Error err = next_.Put(in.subspan(i, take))) return err;
        size_ -= take, i += take;
        if (size_ == 0) phase_ = Phase::DataCR;
        break;
      }
      case Phase::DataCR:
        if (c != '\r') return ErrChunkedCRLF;
        ++i;
        phase_ = Phase::DataLF;
        break;
      case Phase::DataLF:
        if (c != '\n') return ErrChunkedCRLF;
        ++i;
        phase_ = Phase::Size;
        break;
      case Phase::Done:
        return Error();  // trailers after the last chunk are not read
    }
  }
  return Error();
}

// ---- WebSocket ----

Error WsFrameParser::payload(std::span<const std::uint8_t> p) {
  // Data in control frames is dropped. In FLV mode message borders mean nothing and binary bytes
  // go straight on; in plain mode the first 5 bytes of a message are its head, possibly split over
  // several frames.
  if (control_) return Error();
  if (flv_) return opcode_ == 2 ? flv_->Put(p) : Error();
  if (opcode_ != 2) return Error();
  std::size_t i = 0;
  while (i < p.size() && msgLen_ < 5) head_[msgLen_++] = p[i++];
  std::size_t copy = std::min<std::size_t>(kMediaPeek - peekLen_, p.size() - i);
  std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(i), copy, peek_.begin() + peekLen_);
  peekLen_ = static_cast<std::uint8_t>(peekLen_ + copy);
  msgLen_ += p.size() - i;
  return Error();
}

Error WsFrameParser::messageEnd() {
  if (control_) {
    // Opcode 8 closes the connection and is passed up as an error; pings and pongs are ignored.
    if (controlOp_ == 8) return ErrWSClosed;
    return Error();
  }
  if (!fin_ || flv_ || opcode_ != 2) return Error();
  if (msgLen_ < 5) return ErrWSPlainHead;
  // Adding 7 maps type 1 to FLV's 8 for audio and 2 to 9 for video, so a sink sees one numbering.
  // msgLen_ counts the head too: a 105-byte message is reported with size 100.
  plain_->OnMedia(static_cast<std::uint8_t>(head_[0] + 7), bigEndian::Uint32(head_.data() + 1),
                  {peek_.data(), peekLen_}, static_cast<std::uint32_t>(msgLen_ - 5));
  msgLen_ = 0, peekLen_ = 0;
  return Error();
}

Error WsFrameParser::Put(std::span<const std::uint8_t> in) {
  std::size_t i = 0;
  while (i < in.size()) {
    if (phase_ == Phase::Head) {
      hdr_[have_++] = in[i++];
      if (have_ == 2) {
        if (hdr_[1] & 0x80) return ErrWSMasked;
        std::uint8_t len7 = hdr_[1] & 0x7F;
        // Header length by size code: 2 bytes up to 125, 4 for 126, 10 for 127, where the real
        // length sits in the bytes after the first two.
        need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
      }
      if (have_ < need_) continue;
      std::uint8_t len7 = hdr_[1] & 0x7F;
      std::uint64_t len = len7 < 126    ? len7
                          : len7 == 126 ? bigEndian::Uint16(hdr_.data() + 2)
                                        : bigEndian::Uint64(hdr_.data() + 2);
      bool fin = hdr_[0] & 0x80;
      std::uint8_t op = hdr_[0] & 0x0F;
      if (hdr_[0] & 0x70) return ErrWSFrame;  // no extension was negotiated
      // A control frame may arrive between fragments of a message, so its opcode is kept apart and
      // opcode_ and fin_ still describe the message afterwards.
      control_ = op >= 8;
      if (control_) {
        if (!fin || len > 125) return ErrWSFrame;
        controlOp_ = op;
      } else {
        if (op != 0) opcode_ = op;  // continuation frames keep the message's opcode
        fin_ = fin;
      }
      left_ = len;
      have_ = 0, need_ = 2;
      phase_ = Phase::Payload;
      // A frame without payload has no bytes to wait for, so it is finished here.
      if (left_ == 0) {
        phase_ = Phase::Head;
        if (control_ || fin_)
          if (Error err = messageEnd()) return err;
      }
      continue;
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - i));
    if (Error err = payload(in.subspan(i, take))) return err;
    left_ -= take, i += take;
    if (left_ == 0) {
      phase_ = Phase::Head;
      if (control_ || fin_)
        if (Error err = messageEnd()) return err;
    }
  }
  return Error();
}

// Computes the value a server must return in Sec-WebSocket-Accept for key: SHA-1 over the key and
// the fixed GUID of RFC 6455, in Base64. The 20 digest bytes give 28 characters plus a terminator,
// which fit in out.
std::string WebSocketAccept(std::string_view key) {
  std::string s(key);
  s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

}  // namespace halvec::bench
