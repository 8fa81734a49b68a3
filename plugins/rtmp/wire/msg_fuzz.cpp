// libFuzzer target: message decoding of any body under any message type (the
// first input byte).
// It needs only the byte-level sources, so it also builds without the rest of
// the plugin (from the repository root):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. -DFMT_SHARED plugins/rtmp/wire/msg_fuzz.cpp
//     plugins/rtmp/wire/amf.cpp plugins/rtmp/wire/msg.cpp halvec/base/error.cpp halvec/base/logger.cpp
//     halvec/pool/slice.cpp -lfmt
#include <cstdint>
#include <cstdlib>
#include <span>

#include "plugins/rtmp/wire/msg.h"

using namespace halvec::rtmp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Chunk c;
  c.Header.MessageTypeID = data[0];
  c.Body = halvec::SliceOf(std::span<const std::uint8_t>(data + 1, size - 1));
  c.Header.MessageLength = static_cast<std::uint32_t>(c.Body.size());
  GetRtmpMessage(c);
  if (const CommandMessage* cmd = GetCommand(c.MsgData)) {
    if (cmd->CommandName.size() > size) std::abort();
  }
  if (const auto* u = std::get_if<UserControlMessage>(&c.MsgData)) {
    if (u->EventData.size() + 2 != c.Body.size()) std::abort();
  }
  c.Recycle();
  return 0;
}
