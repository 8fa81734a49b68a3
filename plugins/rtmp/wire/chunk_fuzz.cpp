// libFuzzer target: the chunk reader on a byte stream as it follows the
// handshake. The first byte picks how the stream is split into reads; messages
// are taken as they complete, and Set Chunk Size and Abort act on the reader as
// the connection applies them.
// It needs only the byte-level sources, so it also builds without the rest of
// the plugin (from the repository root):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. -DFMT_SHARED plugins/rtmp/wire/chunk_fuzz.cpp
//     plugins/rtmp/wire/amf.cpp plugins/rtmp/wire/msg.cpp plugins/rtmp/wire/chunk.cpp halvec/base/error.cpp
//     halvec/base/logger.cpp halvec/pool/slice.cpp -lfmt
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "plugins/rtmp/wire/chunk.h"

using namespace halvec::rtmp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t split = std::size_t{data[0]} + 1;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  ChunkReader r;
  std::size_t i = 0;
  std::size_t piece = split;
  while (i < in.size()) {
    // Reads of varying length: 1 ... split bytes.
    piece = piece % split + 1;
    auto part = in.subspan(i, std::min(piece, in.size() - i));
    while (!part.empty()) {
      ChunkReader::PutResult res = r.Put(part);
      if (res.Consumed > part.size()) std::abort();
      if (r.IncompleteBytes() > halvec::kMaxIncompleteBodyBytes) std::abort();
      i += res.Consumed;
      part = part.subspan(res.Consumed);
      if (res.Err) return 0;
      if (!res.Complete) {
        if (!part.empty()) std::abort();  // without a message, all input is used
        break;
      }
      Chunk c = r.Take();
      if (c.Body.size() != c.Header.MessageLength) std::abort();
      if (c.Header.MessageTypeID == kRtmpMsgChunkSize) {
        if (auto* m = std::get_if<Uint32Message>(&c.MsgData)) r.readChunkSize = m->Value;
      } else if (c.Header.MessageTypeID == kRtmpMsgAbort) {
        if (auto* m = std::get_if<Uint32Message>(&c.MsgData)) r.Abort(m->Value);
      }
    }
  }
  (void)r.ReadError(ErrEOF);
  return 0;
}
