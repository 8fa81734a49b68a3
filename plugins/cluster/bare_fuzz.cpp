// Both bare decoders on arbitrary bytes, fed in two pieces: no crash, every
// byte accounted for, nothing past the bounds.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "plugins/cluster/bare.h"

using namespace halvec::cluster;

namespace {

void requests(std::span<const std::uint8_t> in) {
  RequestDecoder d;
  while (!in.empty()) {
    auto r = d.Put(in);
    // The bound is checked before the subspan below, which is undefined for an offset past the
    // end.
    if (r.Consumed > in.size()) std::abort();
    if (r.Err) return;
    if (r.Complete && d.Body().find('\0') != std::string::npos) std::abort();
    if (d.Body().size() > kMaxBareMessage) std::abort();
    // With no error and nothing consumed, `in` would stay the same and the loop would never end.
    if (r.Consumed == 0) std::abort();
    in = in.subspan(r.Consumed);
  }
}

void replies(ReplyDecoder::Link link, std::span<const std::uint8_t> in) {
  ReplyDecoder d(link);
  while (!in.empty()) {
    auto r = d.Put(in);
    if (r.Consumed > in.size()) std::abort();
    if (r.Err) return;
    if (r.Got == ReplyDecoder::Kind::Media && d.TakePayload().size() > kMaxBareMessage) std::abort();
    if (r.Got == ReplyDecoder::Kind::AuthReply && d.AuthBody().find('\0') != std::string::npos) std::abort();
    // Script data decodes to three bytes for every four of its text, at most.
    if (r.Got == ReplyDecoder::Kind::Script && d.TakePayload().size() > kMaxBareMessage / 4 * 3) std::abort();
    if (r.Consumed == 0 && r.Got == ReplyDecoder::Kind::None) std::abort();
    in = in.subspan(r.Consumed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  requests(in);
  replies(ReplyDecoder::Link::Pull, in);
  replies(ReplyDecoder::Link::Control, in);
  return 0;
}
