/*
 * Pushes a list of scattered buffers into a socket in as few system calls as it can and stops as
 * soon as the kernel takes less than offered, while a small holder borrows list storage from a
 * pool on first use.
 */
#include "halvec/net/gather_write.h"

#include "halvec/pool/scratch_pool.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/error.hpp>
#include <cerrno>

namespace halvec::net {

namespace {
// Buffers per sendmsg: a 1 MB key frame in 512-byte chunks is about 4 000.
constexpr std::size_t kMaxIov = 512;
}  // namespace

std::size_t SendNow(int fd, std::span<const boost::asio::const_buffer> bufs, std::size_t skip,
                    boost::system::error_code& ec) {
  ec.clear();
  // For buffers of 10, 0, 20 and 5 bytes and a skip of 11, this stops at the 20-byte buffer with 1
  // left over, so sending resumes at its second byte.
  std::size_t i = 0;
  while (i < bufs.size() && skip >= bufs[i].size()) skip -= bufs[i++].size();
  std::size_t offset = skip;  // bytes of bufs[i] already written
  std::size_t written = 0;
  iovec iov[kMaxIov];
  while (i < bufs.size()) {
    std::size_t n = 0;
    std::size_t want = 0;
    std::size_t k = i;
    for (; k < bufs.size() && n < kMaxIov; ++k) {
      const std::size_t from = k == i ? offset : 0;
      if (bufs[k].size() == from) continue;
      iov[n].iov_base = const_cast<char*>(static_cast<const char*>(bufs[k].data()) + from);
      iov[n].iov_len = bufs[k].size() - from;
      want += iov[n].iov_len;
      ++n;
    }
    if (n == 0) break;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t r;
    do {
      r = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::asio::error::get_system_category());
      return written;
    }
    const auto got = static_cast<std::size_t>(r);
    written += got;
    if (got < want) return written;  // the socket is full
    // All that was gathered went out, so the next round starts at k, the first buffer not yet
    // looked at.
    i = k;
    offset = 0;
  }
  return written;
}

WriteScratch& LentScratch::Get() {
  if (!s_) s_ = ScratchPool<WriteScratch>::Take();
  return *s_;
}

void LentScratch::Release() {
  if (s_) ScratchPool<WriteScratch>::Give(std::move(s_));
}

}  // namespace halvec::net
