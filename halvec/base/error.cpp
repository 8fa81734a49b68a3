/*
 * Wraps a failing Boost code's message in a newly made Error.
 */
#include "halvec/base/error.h"

#include <boost/system/error_code.hpp>

namespace halvec {

Error Error::From(const boost::system::error_code& ec) {
  if (!ec) return Error();
  return New(ec.message());
}

}  // namespace halvec
