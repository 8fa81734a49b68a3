#include "plugins/record/disk.h"

namespace halvec::record {

asio::thread_pool& DiskPool() {
  // Never destroyed: a write may still complete while the process exits.
  static auto* pool = new asio::thread_pool(kDiskThreads);
  return *pool;
}

}  // namespace halvec::record
