// Reads FLV tags back to back from arbitrary bytes, the way the file replay
// does, and checks what every returned packet claims about its payload and
// what its audio or video header says about its codec data.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "halvec/avformat/flv.h"
#include "halvec/avformat/tag_header.h"

using namespace halvec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SpanReader r(std::span<const std::uint8_t>(data, size));
  std::size_t before = r.Position();
  for (;;) {
    auto [packet, err] = ReadFLVTag(r);
    if (packet) {
      if (packet->Payload.size() > kMaxFLVTagDataSize) std::abort();
      // The payload must be what the tag said, read from the source.
      if (!err && packet->Payload.size() + kFLVTagHeaderSize + kFLVTagTrailerSize != r.Position() - before)
        std::abort();
      VectorWriter w;
      SendPacket sp{packet->Timestamp, packet.get()};
      if (WriteFLVTag(w, sp)) std::abort();
      if (!err && w.Bytes.size() != r.Position() - before) std::abort();
      // Whatever the tag holds, its header is read inside the body or refused.
      std::span<const std::uint8_t> body = packet->Payload.Span();
      if (packet->Type == 9) {
        VideoTagHeader h;
        if (!ParseVideoTagHeader(body, h) && h.DataOffset + h.DataSize > body.size()) std::abort();
      } else {
        AudioTagHeader h;
        if (!ParseAudioTagHeader(body, h) && h.DataOffset + h.DataSize > body.size()) std::abort();
      }
    }
    if (err) break;
    before = r.Position();
  }
  // Reading stops only at the end of the bytes: a tag cut short takes what is left.
  if (r.Remaining() != 0) std::abort();
  return 0;
}
