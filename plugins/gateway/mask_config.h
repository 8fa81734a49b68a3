#pragma once
// The configuration file as the management API shows it: byte for byte, except
// that the value of every setting named Key, PublishKey or Token (any letter
// case, any table) is replaced by asterisks: neither a sign key nor the API's
// token may leave the server in the clear.

#include <string>
#include <string_view>

namespace halvec::gateway {

// Returns raw with every secret value masked. The result has the same length
// and the same line breaks as raw. Text the scanner cannot follow is masked
// from the start of its statement to the end, so a surprise never shows a key.
std::string MaskConfig(std::string_view raw);

}  // namespace halvec::gateway
