/*
 * Encodes and incrementally decodes the messages exchanged between an edge and its origin over a
 * byte stream. The encoders lay out whole messages, while the two decoders keep their position
 * between calls, so a message may arrive split at any byte. Each Put stops after one completed
 * message or an error and reports how many bytes it consumed; the caller passes the rest in again.
 * Bodies and payloads gather in members that the next message clears, so results must be read or
 * taken before decoding goes on.
 */
#include "plugins/cluster/bare.h"

#include <algorithm>
#include <cstring>

#include "halvec/base/limits.h"

namespace halvec::cluster {

namespace {

void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Each byte is widened before its shift, since p[0] << 24 would otherwise be done in a signed int
// and reach the sign bit for bytes from 0x80 up.
std::uint32_t getU32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Appends the bytes of `in` before its first 0x00 to `body`; returns how many
// bytes were taken and whether the 0x00 (taken too) was among them.
std::pair<std::size_t, bool> takeBody(std::span<const std::uint8_t> in, std::string& body, Error& err) {
  const void* nul = std::memchr(in.data(), 0, in.size());
  std::size_t n = nul ? static_cast<const std::uint8_t*>(nul) - in.data() : in.size();
  // Counts what earlier calls gathered, but not the 0x00, so a body of exactly kMaxBareMessage
  // bytes still passes. On overflow nothing is appended or reported as consumed.
  if (body.size() + n > kMaxBareMessage) {
    err = ErrBareBodyTooLong;
    return {0, false};
  }
  body.append(reinterpret_cast<const char*>(in.data()), n);
  return nul ? std::pair{n + 1, true} : std::pair{n, false};
}

// A body grown large by one message is not kept for the next.
void resetBody(std::string& body) {
  // clear() alone keeps the capacity, so a buffer over 64 KiB is swapped with an empty string to
  // free it; smaller ones are reused.
  if (body.capacity() > (64u << 10)) std::string().swap(body);
  body.clear();
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes padded base64 into a pooled buffer; false for anything else.
bool decodeBase64(std::string_view text, Slice& out) {
  if (text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  // The size is a non-zero multiple of 4 here, so looking at the last two characters stays in
  // bounds.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t n = text.size() / 4 * 3 - pad;
  out = GetSlice(n);
  std::size_t o = 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padding counts as zero bits only in the final places of the last group; an '=' elsewhere
      // is no digit and fails the decode.
      int d = last && k >= 4 - pad ? 0 : base64Digit(text[i + k]);
      if (d < 0) return false;
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    for (int shift : {16, 8, 0}) {
      // Drops the bytes that padding stands for: "QUI=" gives n = 2 and v = 0x414200, so 0x41 and
      // 0x42 are written and the last 0x00 is not.
      if (o < n) out[o++] = static_cast<std::uint8_t>(v >> shift);
    }
  }
  return true;
}

}  // namespace

std::array<std::uint8_t, kMediaHeadSize> MediaHead(std::uint8_t flvType, std::uint32_t timestamp,
                                                   std::uint32_t length) {
  std::array<std::uint8_t, kMediaHeadSize> h;
  h[0] = static_cast<std::uint8_t>(flvType - 7);
  // Big-endian fields at offsets 1 and 5. ReplyDecoder sees them at 0 and 4, because it consumes
  // the command byte before filling its 8-byte head.
  putU32(h.data() + 1, timestamp);
  putU32(h.data() + 5, length);
  return h;
}

std::string EncodeRequest(std::uint8_t cmd, std::string_view body) {
  std::string m;
  m.reserve(body.size() + 2);
  m.push_back(static_cast<char>(cmd));
  m.append(body);
  m.push_back('\0');
  return m;
}

std::string EncodeAuthReply(std::uint8_t result, std::string_view body) {
  std::string m;
  m.reserve(body.size() + 3);
  m.push_back(static_cast<char>(CMD_AUTH));
  // The result has a fixed place before the body, where the decoder reads it as a single argument,
  // so the search for 0x00 starts after it.
  m.push_back(static_cast<char>(result));
  m.append(body);
  m.push_back('\0');
  return m;
}

std::array<std::uint8_t, 2> EncodeSummaryRequest(bool start) { return {CMD_SUMMARY, std::uint8_t(start ? 1 : 0)}; }

// Two bytes for the command and the 0x00, plus four digits per group of three, rounded up: 5 body
// bytes give 2 + 7 / 3 * 4 = 10.
std::size_t ScriptMessageSize(std::size_t bodySize) { return 2 + (bodySize + 2) / 3 * 4; }

void PutScriptMessage(std::span<const std::uint8_t> body, std::uint8_t* out) {
  *out++ = kCmdScript;
  auto digit = [](std::uint32_t v) { return static_cast<std::uint8_t>(kBase64[v & 63]); };
  std::size_t i = 0;
  for (; i + 3 <= body.size(); i += 3) {
    const std::uint32_t v = std::uint32_t(body[i]) << 16 | std::uint32_t(body[i + 1]) << 8 | body[i + 2];
    *out++ = digit(v >> 18);
    *out++ = digit(v >> 12);
    *out++ = digit(v >> 6);
    *out++ = digit(v);
  }
  // One or two bytes left over become two or three digits filled up with '=': 0x41 0x42 gives
  // "QUI=".
  if (const std::size_t rest = body.size() - i; rest > 0) {
    const std::uint32_t v = std::uint32_t(body[i]) << 16 | (rest == 2 ? std::uint32_t(body[i + 1]) << 8 : 0);
    *out++ = digit(v >> 18);
    *out++ = digit(v >> 12);
    *out++ = rest == 2 ? digit(v >> 6) : std::uint8_t('=');
    *out++ = std::uint8_t('=');
  }
  *out = 0;
}

RequestDecoder::Result RequestDecoder::Put(std::span<const std::uint8_t> in) {
  Result r;
  // The finished message is cleared only now, which keeps Cmd() and Body() readable between calls.
  // Even an empty Put ends that.
  if (complete_) {
    complete_ = false;
    haveCmd_ = false;
    resetBody(body_);
  }
  if (in.empty()) return r;
  if (!haveCmd_) {
    cmd_ = in[0];
    haveCmd_ = true;
    skipping_ = false;
    r.Consumed = 1;
    in = in.subspan(1);
  }
  // An oversize report that began in an earlier call: only its 0x00 matters. skipping_ stays set
  // after it, for Oversize(), until the next command byte.
  if (skipping_) {
    const void* nul = std::memchr(in.data(), 0, in.size());
    const std::size_t n = nul ? static_cast<const std::uint8_t*>(nul) - in.data() + 1 : in.size();
    r.Consumed += n;
    complete_ = r.Complete = nul != nullptr;
    return r;
  }
  // A summary report is parsed into a tree: it has a bound of its own, well
  // below the general one, and one past it is passed over, not kept.
  if (cmd_ == CMD_SUMMARY) {
    const void* nul = std::memchr(in.data(), 0, in.size());
    const std::size_t n = nul ? static_cast<const std::uint8_t*>(nul) - in.data() : in.size();
    // The sum covers pieces from earlier calls, so splitting a report does not get it past the
    // bound. What was already gathered is dropped too.
    if (body_.size() + n > kMaxSummaryReport) {
      resetBody(body_);
      skipping_ = true;
      r.Consumed += nul ? n + 1 : n;
      complete_ = r.Complete = nul != nullptr;
      return r;
    }
  }
  auto [n, done] = takeBody(in, body_, r.Err);
  r.Consumed += n;
  complete_ = r.Complete = done;
  return r;
}

// Scans once without validating: brackets are not matched by kind, and a closing one at level 0 is
// ignored. With depth 1, "[[1]]" returns true at the second bracket.
bool JSONDepthOver(std::string_view json, std::size_t depth) {
  std::size_t level = 0;
  bool inString = false, escaped = false;
  for (char ch : json) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        // The character after a backslash is passed over, so an escaped quote does not end the
        // string.
        escaped = true;
      } else if (ch == '"') {
        inString = false;
      }
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '[' || ch == '{') {
      if (++level > depth) return true;
    } else if ((ch == ']' || ch == '}') && level > 0) {
      --level;
    }
  }
  return false;
}

// Picks the state that reads the rest of the message. A command with no meaning on this link
// leaves the state at Cmd, so just this one byte is skipped.
ReplyDecoder::Result ReplyDecoder::begin(std::uint8_t cmd) {
  cmd_ = cmd;
  const bool pull = link_ == Link::Pull;
  if (pull && (cmd == CMD_AUDIO || cmd == CMD_VIDEO)) {
    state_ = State::Head;
    headLen_ = 0;
  } else if ((pull && cmd == CMD_AUTH) || (!pull && cmd == CMD_SUMMARY)) {
    state_ = State::Arg;
  } else if (pull && cmd == kCmdScript) {
    state_ = State::Script;
  }
  return Result{.Consumed = 1};
}

// A message whose text is no base64 came from a broken origin: it is passed
// over, as its 0x00 still ends it, and the link goes on.
ReplyDecoder::Result ReplyDecoder::finishScript() {
  state_ = State::Cmd;
  if (decodeBase64(body_, payload_)) return Result{.Got = Kind::Script};
  payload_.Reset();
  return Result{};
}

ReplyDecoder::Result ReplyDecoder::finishHead() {
  ts_ = getU32(head_.data());
  const std::uint32_t n = getU32(head_.data() + 4);
  // Checked before GetSlice, so a length announced by the peer cannot cause a larger allocation.
  if (n > kMaxBareMessage) return Result{.Err = ErrBarePayloadTooLong};
  payload_ = GetSlice(n);
  filled_ = 0;
  state_ = State::Payload;
  // An empty payload completes here, since Put's loop may have no bytes left to enter the Payload
  // state with.
  if (n == 0) {
    state_ = State::Cmd;
    return Result{.Got = Kind::Media};
  }
  return Result{};
}

ReplyDecoder::Result ReplyDecoder::Put(std::span<const std::uint8_t> in) {
  Result r;
  // Skipped bytes and undecodable scripts yield no message, so the loop carries on past them
  // within the same call.
  while (!in.empty() && r.Got == Kind::None && !r.Err) {
    Result step;
    switch (state_) {
      case State::Cmd:
        // The previous message's body and any payload not taken are released only when the next
        // command byte arrives.
        resetBody(body_);
        payload_.Reset();
        step = begin(in[0]);
        break;
      case State::Head: {
        std::size_t n = std::min(in.size(), head_.size() - headLen_);
        std::memcpy(head_.data() + headLen_, in.data(), n);
        headLen_ += n;
        step = headLen_ == head_.size() ? finishHead() : Result{};
        step.Consumed += n;
        break;
      }
      case State::Payload: {
        std::span<std::uint8_t> space = PayloadSpace();
        std::size_t n = std::min(in.size(), space.size());
        std::memcpy(space.data(), in.data(), n);
        step = Filled(n);
        break;
      }
      case State::Arg:
        arg_ = in[0];
        step.Consumed = 1;
        // A summary request ends with its argument and has no 0x00; an auth reply goes on to its
        // body.
        if (cmd_ == CMD_SUMMARY) {
          state_ = State::Cmd;
          step.Got = Kind::SummaryRequest;
        } else {
          state_ = State::Body;
        }
        break;
      case State::Body: {
        auto [n, done] = takeBody(in, body_, step.Err);
        step.Consumed = n;
        if (done) {
          state_ = State::Cmd;
          step.Got = Kind::AuthReply;
        }
        break;
      }
      case State::Script: {
        auto [n, done] = takeBody(in, body_, step.Err);
        if (done) step = finishScript();
        step.Consumed = n;
        break;
      }
    }
    r.Consumed += step.Consumed;
    r.Got = step.Got;
    r.Err = step.Err;
    in = in.subspan(step.Consumed);
  }
  return r;
}

std::span<std::uint8_t> ReplyDecoder::PayloadSpace() {
  if (state_ != State::Payload) return {};
  return payload_.Span().subspan(filled_);
}

// n must not exceed the size of PayloadSpace(), as completion is an exact match with the payload's
// size. Put's own copy goes through here too, so both ways of filling share one count.
ReplyDecoder::Result ReplyDecoder::Filled(std::size_t n) {
  filled_ += n;
  Result r{.Consumed = n};
  if (filled_ == payload_.size()) {
    state_ = State::Cmd;
    r.Got = Kind::Media;
  }
  return r;
}

}  // namespace halvec::cluster
