// limit: the floor under every server's figures. It accepts RTMP players (with a
// handshake and command answers sent blindly, no parsing) and HTTP-FLV players,
// generates the synthetic stream itself and writes each packet to every player
// with one gather write, as a server does. What it costs is what the kernel
// alone costs for this traffic. With --write-interval it writes what is due at
// the multiples of the interval only, one write per player each time, as a
// server with that latency budget does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/load/clock.h"
#include "bench/load/rtmp_client.h"
#include "bench/load/synth.h"
#include "bench/load/url.h"
#include "halvec/avformat/flv.h"
#include "halvec/util/big_little_endian.h"
#include "plugins/rtmp/wire/amf.h"

using namespace halvec;
using namespace halvec::bench;

namespace {

// Most bytes that may wait for one slow player, 16 MiB; sendv() drops the player rather than go
// past it.
constexpr std::size_t kMaxBacklog = 16 << 20;
// Announced to players by rtmpAnswer() and used by fanOut() to cut frames. Both must use this one
// value, or players lose the chunk boundaries.
constexpr std::uint32_t kChunkSize = 4096;
constexpr std::uint32_t kStreamID = 1;

enum class Kind { RTMP, HTTP };

// State of one accepted player, owned by Floor::conns_ under its descriptor. Destroying it does
// not close fd, so removal goes through Floor::drop().
struct Conn {
  int fd = -1;
  Kind kind = Kind::RTMP;
  bool playing = false;
  std::vector<std::uint8_t> in;       // C0+C1 or the request head, until answered
  std::vector<std::uint8_t> backlog;  // bytes the socket did not take yet
};

std::vector<std::uint8_t> amfBytes(rtmp::AMF& a) {
  auto b = a.Bytes();
  return {b.begin(), b.end()};
}

// Everything an RTMP player waits for after its C0+C1, sent at once.
std::vector<std::uint8_t> rtmpAnswer(std::span<const std::uint8_t> c1) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + 2 * kHandshakeSize + 1024);
  // S0 with version 3 and S1 as zeros: the whole block is zeroed and the first byte set
  // afterwards.
  out.assign(1 + kHandshakeSize, 0);
  out[0] = 3;
  for (std::uint8_t b : c1) out.push_back(b);  // S2 echoes C1
  auto size = Uint32Payload(kChunkSize);
  // The chunk size message itself is cut at 128, the RTMP default, because that is what the player
  // assumes until it has read it. Messages after it use kChunkSize.
  AppendMessage(out, 2, 1, 0, 0, size, 128);
  auto win = Uint32Payload(5000000);
  AppendMessage(out, 2, 5, 0, 0, win, kChunkSize);
  {
    rtmp::AMFObjects props{{"fmsVer", "FMS/3,0,1,123"}, {"capabilities", 31.0}};
    rtmp::AMFObjects info{{"level", "status"}, {"code", "NetConnection.Connect.Success"}};
    // Transaction numbers are assumed, not read: 1 for connect here and 2 for createStream below.
    // A player that numbers its commands differently could not match the answers.
    auto a = rtmp::newAMFEncoder();
    a.writeString("_result"), a.writeNumber(1), a.encodeObject(props), a.encodeObject(info);
    auto b = amfBytes(a);
    AppendMessage(out, 3, 20, 0, 0, b, kChunkSize);
  }
  {
    auto a = rtmp::newAMFEncoder();
    a.writeString("_result"), a.writeNumber(2), a.writeNull(), a.writeNumber(kStreamID);
    auto b = amfBytes(a);
    AppendMessage(out, 3, 20, 0, 0, b, kChunkSize);
  }
  {
    rtmp::AMFObjects info{{"level", "status"}, {"code", "NetStream.Play.Start"}};
    auto a = rtmp::newAMFEncoder();
    a.writeString("onStatus"), a.writeNumber(0), a.writeNull(), a.encodeObject(info);
    auto b = amfBytes(a);
    AppendMessage(out, 5, 20, kStreamID, 0, b, kChunkSize);
  }
  // Decoder headers reach the player before any frame, as playing is set once this answer is
  // built. Chunk streams 6 and 4 match the ones fanOut() uses for video and audio.
  AppendMessage(out, 6, 9, kStreamID, 0, SynthStream::VideoHeader(), kChunkSize);
  AppendMessage(out, 4, 8, kStreamID, 0, SynthStream::AudioHeader(), kChunkSize);
  return out;
}

// Appends one FLV tag: 11 bytes of header, the body, then a 4-byte size that counts header and
// body. A 5-byte body gives 20 bytes in all, with 16 in the trailer. The timestamp's upper byte
// and the stream id stay zero from the initialiser.
void appendTag(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint32_t ts,
               std::span<const std::uint8_t> body) {
  std::uint8_t h[11] = {type};
  bigEndian::PutUint24(h + 1, static_cast<std::uint32_t>(body.size()));
  bigEndian::PutUint24(h + 4, ts);
  out.insert(out.end(), h, h + 11);
  out.insert(out.end(), body.begin(), body.end());
  std::uint8_t t[4];
  bigEndian::PutUint32(t, static_cast<std::uint32_t>(body.size() + 11));
  out.insert(out.end(), t, t + 4);
}

std::vector<std::uint8_t> httpAnswer() {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::vector<std::uint8_t> body(FLVHeader.begin(), FLVHeader.end());
  appendTag(body, 9, 0, SynthStream::VideoHeader());
  appendTag(body, 8, 0, SynthStream::AudioHeader());
  char line[16];
  int n = std::snprintf(line, sizeof line, "%zx\r\n", body.size());
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), line, line + n);
  out.insert(out.end(), body.begin(), body.end());
  out.push_back('\r'), out.push_back('\n');
  return out;
}

// Borrows the URL parser for host:port by putting a scheme in front. Exits the process on failure,
// with 2 for a bad address and 1 when the socket cannot listen.
int listenOn(const std::string& addr) {
  auto [u, err] = ParseURL("http://" + addr);
  if (err) {
    std::fprintf(stderr, "limit: %s: %s\n", addr.c_str(), err.String().c_str());
    std::exit(2);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(u.Port);
  a.sin_addr.s_addr = htonl(u.Addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(fd, 4096) < 0) {
    std::fprintf(stderr, "limit: listen %s: %s\n", addr.c_str(), std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

// One thread and one epoll set serve the listeners, the frame timer and the players. The timer
// drives tick(), which collects due frames for fanOut(); that builds the bytes once per protocol
// and hands them to sendv() for each player. What a socket refuses waits in the player's backlog
// until EPOLLOUT brings event() to flush(). When send(), sendv() or flush() returns false the Conn
// is destroyed and must not be touched.
class Floor {
 public:
  Floor(int rtmpFd, int httpFd, SynthConfig sc, std::uint64_t intervalNs)
      : rtmp_(rtmpFd), http_(httpFd), synth_(sc), intervalNs_(intervalNs) {
    // One buffer per batch slot, since the gather lists point into the bodies of all frames of a
    // batch at once.
    for (auto& b : bodies_) b.resize(synth_.MaxFrame() + 64);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    for (int fd : {rtmp_, http_, timer_}) {
      if (fd < 0) continue;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }
    httpAnswer_ = httpAnswer();
  }

  void Run(double seconds) {
    t0_ = MonoNs();
    const std::uint64_t end = t0_ + static_cast<std::uint64_t>(seconds * 1e9);
    next_ = synth_.Next();
    arm();
    std::vector<epoll_event> evs(1024);
    while (MonoNs() < end) {
      // The 200 ms timeout makes the loop look at the end time even when no descriptor has
      // anything to report.
      int n = epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 200);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == rtmp_ || fd == http_) {
          accept(fd);
        } else if (fd == timer_) {
          // Reading clears the expiry; left unread, the level-triggered epoll set would report the
          // timer again at once. The descriptor is non-blocking, so the loop ends when nothing is
          // left.
          std::uint64_t x;
          while (read(timer_, &x, sizeof x) > 0) {
          }
          tick();
        } else {
          event(fd, evs[i].events);
        }
      }
    }
    std::fprintf(stderr, "limit: served %zu players at the end, %llu dropped as too slow\n", conns_.size(),
                 static_cast<unsigned long long>(slow_));
  }

 private:
  // Sets the timer to an absolute time for next_. It fires once, so tick() has to call this again;
  // a time already past fires immediately, which is how a late floor catches up. With a 10 ms
  // interval, 1003 ms rounds up to 1010 ms and 1010 ms stays.
  void arm() {
    itimerspec its{};
    std::uint64_t at = t0_ + next_.DueNs;
    // With a write interval, at the first multiple of it from the frame's due
    // time on, as the server's budget does with the steady clock.
    if (intervalNs_) at = (at + intervalNs_ - 1) / intervalNs_ * intervalNs_;
    its.it_value.tv_sec = static_cast<time_t>(at / 1000000000u);
    its.it_value.tv_nsec = static_cast<long>(at % 1000000000u);
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &its, nullptr);
  }

  // Takes waiting connections until accept4() fails, normally because the queue is empty; the
  // listener has to be non-blocking for that. The new Conn is not playing yet, so fanOut() passes
  // it by until event() has answered it.
  void accept(int lfd) {
    for (;;) {
      int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->kind = lfd == rtmp_ ? Kind::RTMP : Kind::HTTP;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
      conns_[fd] = std::move(c);
    }
  }

  // Destroys the Conn, so c is a dangling reference on return. The map entry goes last because
  // c.fd lives in it.
  void drop(Conn& c) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    conns_.erase(c.fd);
  }

  void event(int fd, std::uint32_t ev) {
    auto it = conns_.find(fd);
    // tick() may have dropped this player after epoll_wait() had already collected the event.
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    if (ev & EPOLLOUT) {
      if (!flush(c)) return;
    }
    if (!(ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
    std::uint8_t buf[16384];
    // Reads until the socket is empty, for playing connections too: bytes left behind would keep a
    // level-triggered socket ready and spin the loop. End of stream or a hard error drops the
    // player.
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return drop(c);
      if (n < 0) return;
      if (c.playing) continue;  // acknowledgements and the rest are not read
      c.in.insert(c.in.end(), buf, buf + n);
      if (c.kind == Kind::RTMP && c.in.size() >= 1 + kHandshakeSize) {
        // The answer copies C1 out of c.in, so it is built before the buffer is cleared.
        auto answer = rtmpAnswer({c.in.data() + 1, kHandshakeSize});
        c.in.clear();
        c.in.shrink_to_fit();
        c.playing = true;
        if (!send(c, answer)) return;
      } else if (c.kind == Kind::HTTP) {
        std::string_view s(reinterpret_cast<const char*>(c.in.data()), c.in.size());
        // The request is not parsed; the blank line that ends it is enough. More than 16384 bytes
        // without one drops the connection, which bounds the buffer.
        if (s.find("\r\n\r\n") == std::string_view::npos) {
          if (c.in.size() > 16384) return drop(c);
          continue;
        }
        c.in.clear();
        c.in.shrink_to_fit();
        c.playing = true;
        if (!send(c, httpAnswer_)) return;
      }
    }
  }

  // Writes b (or queues it behind earlier bytes); false when c was dropped.
  bool send(Conn& c, std::span<const std::uint8_t> b) {
    iovec v{const_cast<std::uint8_t*>(b.data()), b.size()};
    return sendv(c, &v, 1, b.size());
  }

  // Tries the socket directly when nothing is queued; with a backlog, new bytes go behind it, or
  // they would overtake the older ones. total must equal the sum of the iov lengths, as it decides
  // whether the write was complete.
  bool sendv(Conn& c, const iovec* iov, int cnt, std::size_t total) {
    std::size_t done = 0;
    if (c.backlog.empty()) {
      ssize_t n = writev(c.fd, iov, cnt);
      if (n < 0 && errno != EAGAIN) {
        drop(c);
        return false;
      }
      done = n < 0 ? 0 : static_cast<std::size_t>(n);
      if (done == total) return true;
    }
    if (c.backlog.size() + total - done > kMaxBacklog) {
      ++slow_;
      drop(c);
      return false;
    }
    bool wasEmpty = c.backlog.empty();
    for (int i = 0; i < cnt; ++i) {
      const auto* p = static_cast<const std::uint8_t*>(iov[i].iov_base);
      std::size_t len = iov[i].iov_len;
      // Skips what writev() already took. With pieces of 12 and 4096 bytes and done at 100, the
      // first is skipped whole, leaving 88, and the second queues its last 4008 bytes.
      std::size_t skip = std::min(done, len);
      done -= skip;
      c.backlog.insert(c.backlog.end(), p + skip, p + len);
    }
    // EPOLLOUT is requested when the backlog starts to fill; while it holds bytes the request is
    // already in place.
    if (wasEmpty) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLOUT;
      ev.data.fd = c.fd;
      epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    }
    return true;
  }

  // Writes the backlog from the front. True with bytes left means the socket is full again and
  // EPOLLOUT stays on; false means c is gone.
  bool flush(Conn& c) {
    while (!c.backlog.empty()) {
      ssize_t n = write(c.fd, c.backlog.data(), c.backlog.size());
      if (n < 0) {
        if (errno == EAGAIN) return true;
        drop(c);
        return false;
      }
      c.backlog.erase(c.backlog.begin(), c.backlog.begin() + n);
    }
    // With nothing left, EPOLLOUT has to go: a writable socket would otherwise wake the loop
    // without pause.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = c.fd;
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    return true;
  }

  // Every frame that is due goes out now, and a player gets all of them in one
  // gather write. On time that is one frame per write; a floor that falls behind
  // writes several per call, as a server whose player queues fill does.
  // With a write interval, everything due goes at once, in writes of up to
  // kMaxBatch frames.
  void tick() {
    std::uint64_t now = MonoNs();
    for (;;) {
      std::size_t n = 0;
      while (t0_ + next_.DueNs <= now && n < kMaxBatch) {
        frames_[n++] = next_;
        next_ = synth_.Next();
      }
      if (n) fanOut(n);
      // With an interval, 40 due frames go out here as 16, 16 and 8. Without one, a single batch
      // goes out and arm() sets a time already past, so the event loop gets a turn between
      // batches.
      if (!intervalNs_ || n < kMaxBatch) break;
    }
    arm();
  }

  // Header pieces are kept as offsets because the scratch vector may move while it still grows;
  // toIov turns them into addresses at the end.
  struct Piece {
    const std::uint8_t* data;  // nullptr: offset into the header scratch
    std::size_t off, len;
  };

  // Encodes the batch once as RTMP and once as HTTP-FLV, then gives each playing connection the
  // list of its kind. The work per player is the write, plus a copy of whatever the socket
  // refuses.
  void fanOut(std::size_t count) {
    rtmpHdr_.clear(), httpHdr_.clear();
    std::vector<Piece> rp, hp;
    std::size_t rtmpTotal = 0, httpTotal = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const SynthFrame& f = frames_[k];
      std::vector<std::uint8_t>& b = bodies_[k];
      // Stamped with the time the frame was due, not the time it goes out: a
      // floor that falls behind its schedule shows it as latency.
      SynthStream::Fill(f, b, t0_ + f.DueNs);
      // RTMP: one format 0 chunk, then format 3 chunks.
      std::uint32_t csid = f.Type == 9 ? 6 : 4;
      std::uint8_t h[12];
      h[0] = static_cast<std::uint8_t>(csid);
      // Only 24 timestamp bits are written, without the extended field. A run is capped at 3600 s,
      // or 3,600,000 ms, well below the 16,777,215 that would call for it.
      bigEndian::PutUint24(h + 1, f.Timestamp);
      bigEndian::PutUint24(h + 4, static_cast<std::uint32_t>(f.Size));
      h[7] = f.Type;
      littleEndian::PutUint32(h + 8, kStreamID);
      // Rounds up: 10000 bytes give 3 chunks of 4096, 4096 and 1808, with 12 + 1 + 1 header bytes,
      // so 10014 in rtmpTotal.
      std::size_t chunks = (f.Size + kChunkSize - 1) / kChunkSize;
      for (std::size_t i = 0; i < chunks; ++i) {
        std::size_t at = rtmpHdr_.size();
        if (i == 0) {
          rtmpHdr_.insert(rtmpHdr_.end(), h, h + 12);
        } else {
          rtmpHdr_.push_back(static_cast<std::uint8_t>(0xC0 | csid));
        }
        rp.push_back({nullptr, at, rtmpHdr_.size() - at});
        std::size_t off = i * kChunkSize;
        rp.push_back({b.data() + off, 0, std::min<std::size_t>(kChunkSize, f.Size - off)});
      }
      rtmpTotal += f.Size + 12 + (chunks - 1);
      // HTTP: chunk-size line and tag header, payload, trailer and CRLF.
      char line[16];
      // 15 is the 11-byte tag header plus the 4-byte trailer; the CRLF is not part of the chunk's
      // size. A 5000-byte frame gives 5015, written as 1397, and adds 6 + 11 + 5000 + 6 to
      // httpTotal.
      int ln = std::snprintf(line, sizeof line, "%zx\r\n", f.Size + 15);
      std::size_t at = httpHdr_.size();
      httpHdr_.insert(httpHdr_.end(), line, line + ln);
      std::uint8_t tag[11] = {f.Type};
      bigEndian::PutUint24(tag + 1, static_cast<std::uint32_t>(f.Size));
      bigEndian::PutUint24(tag + 4, f.Timestamp);
      httpHdr_.insert(httpHdr_.end(), tag, tag + 11);
      hp.push_back({nullptr, at, httpHdr_.size() - at});
      hp.push_back({b.data(), 0, f.Size});
      at = httpHdr_.size();
      std::uint8_t tail[6];
      bigEndian::PutUint32(tail, static_cast<std::uint32_t>(f.Size + 11));
      tail[4] = '\r', tail[5] = '\n';
      httpHdr_.insert(httpHdr_.end(), tail, tail + 6);
      hp.push_back({nullptr, at, 6});
      httpTotal += static_cast<std::size_t>(ln) + 11 + f.Size + 6;
    }
    // The addresses hold until the next call changes the scratch or the bodies. That is long
    // enough, since sendv() copies what it cannot write.
    auto toIov = [](const std::vector<Piece>& ps, const std::vector<std::uint8_t>& hdr, std::vector<iovec>& out) {
      out.clear();
      for (const Piece& p : ps) out.push_back({const_cast<std::uint8_t*>(p.data ? p.data : hdr.data() + p.off), p.len});
    };
    toIov(rp, rtmpHdr_, rtmpIov_);
    toIov(hp, httpHdr_, httpIov_);

    // sendv() may drop a player and erase it from conns_, which would break a loop over the map
    // itself, hence the separate list of descriptors.
    fds_.clear();
    for (auto& [fd, c] : conns_)
      if (c->playing) fds_.push_back(fd);
    for (int fd : fds_) {
      auto it = conns_.find(fd);
      if (it == conns_.end()) continue;
      Conn& c = *it->second;
      if (c.kind == Kind::RTMP) {
        sendv(c, rtmpIov_.data(), static_cast<int>(rtmpIov_.size()), rtmpTotal);
      } else {
        sendv(c, httpIov_.data(), static_cast<int>(httpIov_.size()), httpTotal);
      }
    }
  }

  int rtmp_, http_, ep_ = -1, timer_ = -1;
  SynthStream synth_;
  std::uint64_t intervalNs_ = 0;
  SynthFrame next_;
  std::uint64_t t0_ = 0;
  static constexpr std::size_t kMaxBatch = 16;  // 16 x 9 chunks x 2 pieces stays under IOV_MAX
  std::array<SynthFrame, kMaxBatch> frames_;
  std::array<std::vector<std::uint8_t>, kMaxBatch> bodies_;
  std::vector<std::uint8_t> httpAnswer_;
  std::vector<std::uint8_t> rtmpHdr_;
  std::vector<std::uint8_t> httpHdr_;
  std::vector<iovec> rtmpIov_, httpIov_;
  std::vector<int> fds_;
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
  // Players dropped for a full backlog; those that left or failed are not counted.
  std::uint64_t slow_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string rtmpAddr, httpAddr;
  SynthConfig sc;
  double duration = 600;
  double intervalMs = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-audio") {
      sc.Audio = false;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "limit: %s needs a value\n", a.c_str());
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--rtmp") rtmpAddr = v;
    else if (a == "--http") httpAddr = v;
    else if (a == "--bitrate") sc.Bitrate = std::atof(v.c_str());
    else if (a == "--fps") sc.FPS = std::atof(v.c_str());
    else if (a == "--gop") sc.GOP = std::atof(v.c_str());
    else if (a == "--duration") duration = std::min(std::atof(v.c_str()), 3600.0);
    else if (a == "--write-interval") intervalMs = std::min(std::max(std::atof(v.c_str()), 0.0), 60000.0);
    else {
      std::fprintf(stderr,
                   "usage: limit --rtmp 127.0.0.1:PORT --http 127.0.0.1:PORT [--bitrate 1000000] [--fps 25] "
                   "[--gop 2] [--no-audio] [--duration 600] [--write-interval MS]\n");
      return 2;
    }
  }
  if (rtmpAddr.empty() && httpAddr.empty()) {
    std::fprintf(stderr, "limit: give --rtmp and/or --http\n");
    return 2;
  }
  // atof() turns text that is no number into 0, so such values for these three options are caught
  // here too.
  if (sc.FPS <= 0 || sc.GOP <= 0 || sc.Bitrate <= 0) {
    std::fprintf(stderr, "limit: bitrate, fps and gop must be positive\n");
    return 2;
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  // Writing to a player that has left must come back as an error for sendv() or flush() to handle;
  // by default the signal would end the process.
  std::signal(SIGPIPE, SIG_IGN);
  int r = rtmpAddr.empty() ? -1 : listenOn(rtmpAddr);
  int h = httpAddr.empty() ? -1 : listenOn(httpAddr);
  std::fprintf(stderr, "limit: serving for %.0f s\n", duration);
  Floor f(r, h, sc, static_cast<std::uint64_t>(intervalMs * 1e6));
  f.Run(duration);
  return 0;
}
