/*
 * Forwards the type-erased overloads to the templates; the explicit template argument keeps each
 * from calling itself.
 */
#include "halvec/avformat/flv.h"

namespace halvec {

Error WriteFLVTag(ByteWriter& w, const SendPacket& tag) { return WriteFLVTag<ByteWriter>(w, tag); }

std::pair<PacketRef, Error> ReadFLVTag(ByteReader& r) { return ReadFLVTag<ByteReader>(r); }

}  // namespace halvec
