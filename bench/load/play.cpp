#include "bench/load/play.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/load/clock.h"
#include "bench/load/flv_stream.h"
#include "bench/load/rtmp_client.h"
#include "bench/load/stamp.h"
#include "halvec/util/big_little_endian.h"

namespace halvec::bench {

namespace {

// 0 before the window, 1 inside it, 2 after it.
std::atomic<int> gPhase{0};
std::atomic<bool> gStop{false};

constexpr std::size_t kReadBuffer = 256 << 10;
// Acknowledgement window until the server names one.
constexpr std::uint32_t kDefaultAckWindow = 2500000;

class PlayerThread;

enum class State : std::uint8_t { Connecting, TlsHandshake, Handshake, Setup, Head, Streaming, Done };

// One client context for every TLS player; the server's certificate is not
// checked (the targets are this machine's own servers).
SSL_CTX* clientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return c;
  }();
  return ctx;
}

struct Player final : RtmpHandler, MediaSink {
  PlayerThread* t = nullptr;
  int index = 0;  // across all threads, in the order opened
  int room = 0;   // the stream played: index % Streams
  int fd = -1;
  SSL* ssl = nullptr;  // over TLS: every byte goes through it
  State st = State::Connecting;
  bool connected = false, playing = false;
  std::vector<std::uint8_t> out;  // bytes not yet written
  std::string head;               // handshake or HTTP head being collected
  // RTMP
  std::unique_ptr<RtmpReader> rtmp;
  std::uint32_t ackWindow = kDefaultAckWindow;
  std::uint64_t received = 0, lastAck = 0;
  std::uint32_t streamID = 0;
  // HTTP and WebSocket
  std::string wsKey;
  std::unique_ptr<FlvParser> flv;
  std::unique_ptr<ChunkedDecoder> chunked;
  std::unique_ptr<WsFrameParser> ws;
  // measurement
  bool seqValid = false;
  std::uint32_t nextSeq = 0;
  std::uint64_t openNs = 0;  // when connect was called
  bool keySeen = false;

  void OnControl(std::uint8_t type, std::span<const std::uint8_t> body) override;
  void OnCommand(std::uint8_t type, std::uint32_t sid, std::span<const std::uint8_t> body) override;
  void OnMedia(std::uint8_t type, std::uint32_t ts, std::span<const std::uint8_t> h, std::uint32_t length) override;
  void SendMessage(std::uint32_t csid, std::uint8_t type, std::uint32_t sid, std::span<const std::uint8_t> payload);
  void Send(std::span<const std::uint8_t> b);
  void Fail(const std::string& reason);
  // send(2) and recv(2), or their TLS counterparts: -1 with errno EAGAIN when
  // TLS wants the socket first.
  ssize_t WriteSome(const std::uint8_t* b, std::size_t n);
  ssize_t ReadSome(std::uint8_t* b, std::size_t n);
};

ssize_t tlsResult(SSL* ssl, int r) {
  if (r > 0) return r;
  const int e = SSL_get_error(ssl, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    errno = EAGAIN;
    return -1;
  }
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  if (e != SSL_ERROR_SYSCALL || errno == 0) errno = EPROTO;
  return -1;
}

ssize_t Player::WriteSome(const std::uint8_t* b, std::size_t n) {
  if (!ssl) return ::send(fd, b, n, MSG_NOSIGNAL);
  return tlsResult(ssl, SSL_write(ssl, b, static_cast<int>(std::min<std::size_t>(n, 1 << 30))));
}

ssize_t Player::ReadSome(std::uint8_t* b, std::size_t n) {
  if (!ssl) return ::recv(fd, b, n, 0);
  return tlsResult(ssl, SSL_read(ssl, b, static_cast<int>(std::min<std::size_t>(n, 1 << 30))));
}

class PlayerThread {
 public:
  PlayerThread(const PlayOptions& o, int index, int count) : o_(o), index_(index), count_(count) {}
  void Run();

  // These only grow: a player that drops out stays counted in playing and is added to dropped, so
  // the number still receiving is the difference of the two.
  std::atomic<int> opened{0}, playing{0}, failed{0}, dropped{0}, connected{0};
  std::map<std::string, int> errors;  // written by this thread, read after join
  // window figures
  std::uint64_t bytes = 0, video = 0, lost = 0, reordered = 0;
  Histogram latency;
  Histogram firstKey;
  std::vector<Histogram> roomLatency;  // by room, when there are several
  std::vector<std::uint64_t> roomLost;
  // Closed players are kept until the thread object goes, because epoll events carry raw Player
  // pointers. Holding them by unique_ptr keeps those addresses fixed when the vector grows.
  std::vector<std::unique_ptr<Player>> players;

  void Open(int global);
  void OnEvent(Player& p, std::uint32_t ev);
  void Readable(Player& p);
  void Feed(Player& p, std::span<const std::uint8_t> in);
  void Close(Player& p);
  void Flush(Player& p);
  void StartProtocol(Player& p);
  std::uint64_t startNs = 0;  // the opening schedule counts from here (monotonic ns)
  pid_t tid = 0;

 private:
  friend struct Player;  // reads the options and the time of the last read
  const PlayOptions& o_;
  int index_, count_;
  std::uint64_t now_ = 0;
  int ep_ = -1;
  std::vector<std::uint8_t> buf_;
};

void Player::Send(std::span<const std::uint8_t> b) {
  if (st == State::Done) return;
  if (out.empty()) {
    ssize_t n = WriteSome(b.data(), b.size());
    if (n == static_cast<ssize_t>(b.size())) return;
    if (n < 0 && errno != EAGAIN) return Fail(std::string("write: ") + std::strerror(errno));
    b = b.subspan(n < 0 ? 0 : static_cast<std::size_t>(n));
  }
  out.insert(out.end(), b.begin(), b.end());
}

void Player::SendMessage(std::uint32_t csid, std::uint8_t type, std::uint32_t sid,
                         std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> b;
  AppendMessage(b, csid, type, sid, 0, payload, 128);
  Send(b);
}

void Player::Fail(const std::string& reason) {
  if (st == State::Done) return;
  t->errors[reason]++;
  if (playing) {
    t->dropped++;
  } else {
    t->failed++;
  }
  t->Close(*this);
}

void Player::OnControl(std::uint8_t type, std::span<const std::uint8_t> body) {
  if (type == 5 && body.size() >= 4) {
    ackWindow = bigEndian::Uint32(body.data());
  } else if (type == 4 && body.size() >= 2 && bigEndian::Uint16(body.data()) == 6) {
    // Ping request: answer with the same timestamp, or the server drops us.
    auto payload = UserControlPayload(7, body.subspan(2));
    SendMessage(2, 4, 0, payload);
  }
}

void Player::OnCommand(std::uint8_t type, std::uint32_t, std::span<const std::uint8_t> body) {
  if (type != 20) return;
  auto [c, err] = ParseCommand(body);
  if (err) return Fail("rtmp: undecodable command: " + err.String());
  if (c.Name == "_result" && c.Txn == 1) {
    auto cs = CreateStreamCommand(2);
    SendMessage(3, 20, 0, cs);
  } else if (c.Name == "_result" && c.Txn == 2) {
    for (const auto& a : c.Args)
      if (a.IsNumber()) streamID = static_cast<std::uint32_t>(a.Number());
    const std::string& name = t->o_.Target.Stream;
    auto play = PlayCommand(3, t->o_.Streams > 1 ? StreamTarget(name, room) : name);
    SendMessage(8, 20, streamID, play);
    std::uint8_t sb[8];
    bigEndian::PutUint32(sb, streamID);
    bigEndian::PutUint32(sb + 4, 3000);
    auto setBuffer = UserControlPayload(3, sb);
    SendMessage(2, 4, 0, setBuffer);
  } else if (c.Name == "_error") {
    std::string code = StatusCode(c);
    Fail("rtmp _error " + (code.empty() ? std::string("(no code)") : code));
  } else if (c.Name == "onStatus") {
    std::string code = StatusCode(c);
    if (code == "NetStream.Play.Start") {
      if (!connected) connected = true, t->connected++;
    } else if (code.find("Failed") != std::string::npos || code.find("NotFound") != std::string::npos ||
               code.find("Error") != std::string::npos || code.find("Unpublish") != std::string::npos) {
      Fail("rtmp onStatus " + code);
    }
  }
}

void Player::OnMedia(std::uint8_t type, std::uint32_t, std::span<const std::uint8_t> h, std::uint32_t) {
  if (!playing) {
    playing = true;
    t->playing++;
    if (!connected) connected = true, t->connected++;
  }
  if (type != 9) return;
  // A key frame's AVC packet type is 1; 0 is its sequence header.
  if (!keySeen && h.size() >= 2 && h[0] >> 4 == 1 && h[1] == 1) {
    keySeen = true;
    t->firstKey.Record(t->now_ > openNs ? (t->now_ - openNs) / 1000 : 0);
  }
  auto s = ReadStamp(h);
  if (!s) return;
  const bool window = gPhase.load(std::memory_order_relaxed) == 1;
  // Sequence tracking runs in every phase so that the window starts with a known nextSeq; only the
  // counting depends on window. The first stamp sets the starting point and cannot show a loss.
  if (!seqValid) {
    seqValid = true;
    nextSeq = s->Seq + 1;
  } else if (s->Seq == nextSeq) {
    ++nextSeq;
  } else if (static_cast<std::int32_t>(s->Seq - nextSeq) > 0) {
    if (window) {
      t->lost += s->Seq - nextSeq;
      if (!t->roomLost.empty()) t->roomLost[room] += s->Seq - nextSeq;
    }
    nextSeq = s->Seq + 1;
  } else if (window) {
    ++t->reordered;
  }
  if (window) {
    ++t->video;
    // now_ is the time of the recv that delivered the packet, so packets parsed from one read
    // share it. It can be compared with SendNs only where publisher and player read the same
    // clock; a stamp ahead of now_ is recorded as 0.
    std::uint64_t lat = t->now_ > s->SendNs ? (t->now_ - s->SendNs) / 1000 : 0;
    t->latency.Record(lat);
    if (!t->roomLatency.empty()) t->roomLatency[room].Record(lat);
  }
}

void PlayerThread::Close(Player& p) {
  if (p.st == State::Done) return;
  epoll_ctl(ep_, EPOLL_CTL_DEL, p.fd, nullptr);
  if (p.ssl) SSL_free(p.ssl);
  p.ssl = nullptr;
  ::close(p.fd);
  p.fd = -1;
  p.st = State::Done;
  p.out.clear();
  p.out.shrink_to_fit();
  p.rtmp.reset();
  p.flv.reset(), p.chunked.reset(), p.ws.reset();
}

void PlayerThread::Open(int global) {
  auto p = std::make_unique<Player>();
  p->t = this;
  p->index = global;
  p->room = global % o_.Streams;
  Player& r = *p;
  players.push_back(std::move(p));
  opened++;
  r.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (r.fd < 0) {
    r.st = State::Done;
    errors[std::string("socket: ") + std::strerror(errno)]++;
    failed++;
    return;
  }
  int one = 1;
  setsockopt(r.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  r.openNs = MonoNs();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(o_.Target.Port);
  a.sin_addr.s_addr = htonl(o_.Target.Addr);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &r;
  epoll_ctl(ep_, EPOLL_CTL_ADD, r.fd, &ev);
  if (connect(r.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 && errno != EINPROGRESS) {
    r.Fail(std::string("connect: ") + std::strerror(errno));
  }
}

void PlayerThread::StartProtocol(Player& p) {
  const URL& u = o_.Target;
  std::string host = u.Host + ":" + std::to_string(u.Port);
  const std::string target = o_.Streams > 1 ? StreamTarget(u.Target, p.room) : u.Target;
  if (u.Proto == Protocol::RTMP) {
    p.st = State::Handshake;
    auto hello = ClientHello();
    p.Send(hello);
  } else if (u.Proto == Protocol::HTTP) {
    p.st = State::Head;
    std::string req =
        "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: halvec-load\r\nAccept: */*\r\n\r\n";
    p.Send({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()});
  } else {
    p.st = State::Head;
    std::uint8_t key[16];
    static thread_local std::minstd_rand rng(std::random_device{}());
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    unsigned char enc[32];
    int len = EVP_EncodeBlock(enc, key, 16);
    p.wsKey.assign(reinterpret_cast<char*>(enc), static_cast<std::size_t>(len));
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + p.wsKey +
                      "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: halvec-load\r\n\r\n";
    p.Send({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()});
  }
}

void PlayerThread::Flush(Player& p) {
  while (!p.out.empty()) {
    ssize_t n = p.WriteSome(p.out.data(), p.out.size());
    if (n < 0) {
      if (errno != EAGAIN) p.Fail(std::string("write: ") + std::strerror(errno));
      return;
    }
    p.out.erase(p.out.begin(), p.out.begin() + n);
  }
}

void PlayerThread::Feed(Player& p, std::span<const std::uint8_t> in) {
  const URL& u = o_.Target;
  if (p.st == State::Handshake) {
    std::size_t need = 1 + 2 * kHandshakeSize - p.head.size();
    std::size_t take = std::min(need, in.size());
    p.head.append(reinterpret_cast<const char*>(in.data()), take);
    in = in.subspan(take);
    if (p.head.size() < 1 + 2 * kHandshakeSize) return;
    if (static_cast<std::uint8_t>(p.head[0]) != 3) return p.Fail(ErrRTMPHandshake.String());
    // C2 echoes S1.
    p.Send({reinterpret_cast<const std::uint8_t*>(p.head.data()) + 1, kHandshakeSize});
    p.head.clear();
    p.head.shrink_to_fit();
    p.rtmp = std::make_unique<RtmpReader>(p);
    p.st = State::Setup;
    auto connect = ConnectCommand(u.App, u.TcURL, false);
    p.SendMessage(3, 20, 0, connect);
    if (in.empty()) return;
  }
  if (p.st == State::Setup || (p.st == State::Streaming && p.rtmp)) {
    p.received += in.size();
    if (Error err = p.rtmp->Put(in)) return p.Fail(err.String());
    if (p.st == State::Done) return;
    if (p.ackWindow && p.received - p.lastAck >= p.ackWindow) {
      p.lastAck = p.received;
      auto ack = Uint32Payload(static_cast<std::uint32_t>(p.received));
      p.SendMessage(2, 3, 0, ack);
    }
    return;
  }
  if (p.st == State::Head) {
    std::size_t before = p.head.size();
    p.head.append(reinterpret_cast<const char*>(in.data()), std::min<std::size_t>(in.size(), 16384));
    std::size_t end = p.head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end == std::string::npos) {
      if (p.head.size() >= 16384) return p.Fail(ErrHTTPHead.String());
      return;
    }
    auto [h, err] = ParseHTTPHead(std::string_view(p.head).substr(0, end));
    if (err) return p.Fail(err.String());
    std::size_t used = end + 4 - before;
    in = in.subspan(used);
    p.head.clear();
    p.head.shrink_to_fit();
    if (u.Proto == Protocol::HTTP) {
      if (h.Status != 200) return p.Fail("http status " + std::to_string(h.Status));
      p.flv = std::make_unique<FlvParser>(p);
      if (h.Chunked()) p.chunked = std::make_unique<ChunkedDecoder>(*p.flv);
    } else {
      if (h.Status != 101) return p.Fail("ws upgrade status " + std::to_string(h.Status));
      auto it = h.Headers.find("sec-websocket-accept");
      if (it == h.Headers.end() || it->second != WebSocketAccept(p.wsKey))
        return p.Fail("ws: wrong Sec-WebSocket-Accept");
      if (u.FlvMode) {
        p.flv = std::make_unique<FlvParser>(p);
        p.ws = std::make_unique<WsFrameParser>(*p.flv);
      } else {
        p.ws = std::make_unique<WsFrameParser>(static_cast<MediaSink&>(p));
      }
    }
    p.connected = true;
    connected++;
    p.st = State::Streaming;
    if (in.empty()) return;
  }
  if (p.st == State::Streaming) {
    Error err = p.ws ? p.ws->Put(in) : p.chunked ? p.chunked->Put(in) : p.flv->Put(in);
    if (err) return p.Fail(err.String());
  }
}

void PlayerThread::Readable(Player& p) {
  for (;;) {
    ssize_t n = p.ReadSome(buf_.data(), buf_.size());
    if (n > 0) {
      now_ = MonoNs();
      if (gPhase.load(std::memory_order_relaxed) == 1) bytes += static_cast<std::uint64_t>(n);
      Feed(p, {buf_.data(), static_cast<std::size_t>(n)});
      if (p.st == State::Done) return;
      // Drained for now; the next arrival is a new edge. TLS reads end at a
      // record, so only TLS saying it wants the socket tells that.
      if (!p.ssl && static_cast<std::size_t>(n) < buf_.size()) return;
      continue;
    }
    if (n == 0) return p.Fail("closed by server");
    if (errno == EAGAIN) return;
    if (errno == EINTR) continue;
    return p.Fail(std::string("read: ") + std::strerror(errno));
  }
}

void PlayerThread::OnEvent(Player& p, std::uint32_t ev) {
  if (p.st == State::Done) return;
  if (p.st == State::Connecting) {
    if (!(ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) return p.Fail(std::string("connect: ") + std::strerror(err));
    if (!o_.Target.TLS) {
      StartProtocol(p);
    } else {
      p.ssl = SSL_new(clientContext());
      SSL_set_fd(p.ssl, p.fd);
      SSL_set_connect_state(p.ssl);
      p.st = State::TlsHandshake;
    }
    if (p.st == State::Done) return;
  }
  if (p.st == State::TlsHandshake) {
    const int r = SSL_do_handshake(p.ssl);
    if (r != 1) {
      const int e = SSL_get_error(p.ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
      return p.Fail("tls handshake failed");
    }
    StartProtocol(p);
    if (p.st == State::Done) return;
  }
  if (ev & EPOLLOUT) Flush(p);
  if (p.st == State::Done) return;
  if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Readable(p);
}

void PlayerThread::Run() {
  tid = static_cast<pid_t>(syscall(SYS_gettid));
  buf_.resize(kReadBuffer);
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  std::vector<epoll_event> evs(1024);
  int mine = (o_.Clients - index_ + count_ - 1) / count_;
  int next = 0;
  int idle = 0;
  const auto sleepNs = static_cast<long>(o_.IdlePollUs * 1000);
  while (!gStop.load(std::memory_order_relaxed)) {
    std::uint64_t now = MonoNs();
    while (next < mine) {
      int global = index_ + next * count_;
      auto due = startNs + static_cast<std::uint64_t>(static_cast<double>(global) / o_.Rate * 1e9);
      if (due > now) break;
      Open(global);
      ++next;
    }
    int timeout = 0;
    if (idle >= o_.IdlePolls) timeout = next < mine ? 1 : 20;
    int n = epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), timeout);
    if (n > 0) {
      idle = 0;
      for (int i = 0; i < n; ++i) OnEvent(*static_cast<Player*>(evs[i].data.ptr), evs[i].events);
      continue;
    }
    if (idle < o_.IdlePolls) {
      ++idle;
      timespec ts{0, sleepNs};
      nanosleep(&ts, nullptr);
    }
  }
  for (auto& p : players)
    if (p->st != State::Done) Close(*p);
  ::close(ep_);
}

double threadCPUSeconds(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The thread name stands in parentheses and may itself contain spaces or ')', so fields are
  // counted from the last ')'. Two characters on is field 3; 14 and 15 are user and system time in
  // clock ticks. 150 + 50 ticks at 100 per second give 2 seconds.
  std::size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double processCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

PlayResult RunPlay(const PlayOptions& o, const std::function<void(const std::string&)>& onEvent) {
  PlayResult r;
  r.Clients = o.Clients;
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  r.AllowedCPUs = CPU_COUNT(&set);
  int threads = o.Threads > 0 ? o.Threads : std::max(1, r.AllowedCPUs);
  threads = std::min(threads, std::max(1, o.Clients));
  r.Threads = threads;

  gPhase = 0;
  gStop = false;
  std::vector<std::unique_ptr<PlayerThread>> pts;
  std::vector<std::thread> ths;
  const std::uint64_t start = MonoNs();
  for (int i = 0; i < threads; ++i) {
    pts.push_back(std::make_unique<PlayerThread>(o, i, threads));
    pts.back()->startNs = start;
    if (o.Streams > 1) {
      pts.back()->roomLatency.resize(static_cast<std::size_t>(o.Streams));
      pts.back()->roomLost.resize(static_cast<std::size_t>(o.Streams));
    }
  }
  for (auto& p : pts) ths.emplace_back([&p] { p->Run(); });

  auto sum = [&](auto member) {
    int s = 0;
    for (auto& p : pts) s += ((*p).*member).load();
    return s;
  };
  const double ramp = static_cast<double>(o.Clients) / o.Rate;
  const std::uint64_t readyBy = start + static_cast<std::uint64_t>((ramp + o.ReadyTimeout) * 1e9);
  for (;;) {
    int opened = sum(&PlayerThread::opened);
    int done = sum(&PlayerThread::playing) + sum(&PlayerThread::failed);
    if (opened >= o.Clients && done >= o.Clients) break;
    if (MonoNs() >= readyBy) {
      r.Warnings.push_back("not every player was playing when the ready timeout ran out");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  onEvent("ready " + std::to_string(sum(&PlayerThread::playing)) + " playing");
  std::this_thread::sleep_for(std::chrono::duration<double>(o.Settle));

  std::vector<double> cpu0;
  for (auto& p : pts) cpu0.push_back(threadCPUSeconds(p->tid));
  double proc0 = processCPUSeconds();
  std::uint64_t w0 = MonoNs();
  gPhase = 1;
  onEvent("window start");
  std::this_thread::sleep_for(std::chrono::duration<double>(o.Duration));
  gPhase = 2;
  std::uint64_t w1 = MonoNs();
  onEvent("window end");
  r.Window = static_cast<double>(w1 - w0) / 1e9;
  r.CPUCores = (processCPUSeconds() - proc0) / r.Window;
  for (std::size_t i = 0; i < pts.size(); ++i)
    r.MaxThreadBusy = std::max(r.MaxThreadBusy, (threadCPUSeconds(pts[i]->tid) - cpu0[i]) / r.Window);
  int playingNow = sum(&PlayerThread::playing) - sum(&PlayerThread::dropped);

  gStop = true;
  for (auto& t : ths) t.join();
  if (o.Streams > 1) {
    r.RoomLatency.resize(static_cast<std::size_t>(o.Streams));
    r.RoomLost.resize(static_cast<std::size_t>(o.Streams));
  }
  for (auto& p : pts) {
    for (std::size_t i = 0; i < p->roomLatency.size(); ++i) {
      r.RoomLatency[i].Merge(p->roomLatency[i]);
      r.RoomLost[i] += p->roomLost[i];
    }
    r.Connected += p->connected;
    r.Playing += p->playing;
    r.Failed += p->failed;
    r.Dropped += p->dropped;
    r.Bytes += p->bytes;
    r.Video += p->video;
    r.Lost += p->lost;
    r.Reordered += p->reordered;
    r.Latency.Merge(p->latency);
    r.FirstKeyFrame.Merge(p->firstKey);
    for (auto& [k, v] : p->errors) r.Errors[k] += v;
  }
  r.PlayingAtEnd = playingNow;
  // A player thread that is busy nearly all the time delays reads and inflates
  // latency: the figures then measure this tool, not the server.
  if (r.MaxThreadBusy >= 0.85 || r.CPUCores >= 0.85 * r.Threads) {
    r.Saturated = true;
    r.Warnings.push_back("load side saturated: busiest player thread at " +
                         std::to_string(static_cast<int>(r.MaxThreadBusy * 100)) + "% of a core; add threads or cores");
  }
  return r;
}

}  // namespace halvec::bench
