#include "bench/load/publish.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <queue>
#include <thread>
#include <vector>

#include "bench/load/clock.h"
#include "bench/load/rtmp_client.h"
#include "halvec/avformat/flv.h"
#include "halvec/util/big_little_endian.h"

namespace halvec::bench {

namespace {

inline const Error ErrPublishTimeout = Error::New("publish: no answer from the server in time");
inline const Error ErrPublishClosed = Error::New("publish: connection closed by the server");

constexpr std::uint32_t kCommandCSID = 3, kAudioCSID = 4, kVideoCSID = 6;

class Conn final : public RtmpHandler {
 public:
  explicit Conn(int s) : fd(s), reader_(*this) {}
  ~Conn() override { ::close(fd); }

  Error SendAll(std::span<const std::uint8_t> b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::New(std::string("publish: write: ") + std::strerror(errno));
      }
      b = b.subspan(static_cast<std::size_t>(n));
    }
    return Error();
  }
  Error Send(std::uint32_t csid, std::uint8_t type, std::uint32_t sid, std::uint32_t ts,
             std::span<const std::uint8_t> payload) {
    out_.clear();
    AppendMessage(out_, csid, type, sid, ts, payload, chunkSize);
    return SendAll(out_);
  }
  // Reads what has arrived; with wait, blocks up to timeoutMs for something.
  Error Pump(bool wait, int timeoutMs) {
    std::uint8_t buf[16384];
    if (wait) {
      timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, wait ? 0 : MSG_DONTWAIT);
      if (n == 0) return ErrPublishClosed;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return wait ? ErrPublishTimeout : Error();
        return Error::New(std::string("publish: read: ") + std::strerror(errno));
      }
      received_ += static_cast<std::uint64_t>(n);
      if (Error err = reader_.Put({buf, static_cast<std::size_t>(n)})) return err;
      if (!pending_.empty()) return Error();
      if (ackWindow_ && received_ - lastAck_ >= ackWindow_) {
        lastAck_ = received_;
        auto ack = Uint32Payload(static_cast<std::uint32_t>(received_));
        if (Error err = Send(2, 3, 0, 0, ack)) return err;
      }
      if (!wait) continue;
      return Error();
    }
  }
  // Waits for a command answering txn (or an onStatus when txn is 0).
  std::pair<Command, Error> Await(double txn, const char* name) {
    std::uint64_t deadline = MonoNs() + 10'000'000'000ull;
    for (;;) {
      while (!pending_.empty()) {
        Command c = std::move(pending_.front());
        pending_.pop_front();
        if (txn != 0 ? c.Txn == txn : c.Name == name) return {c, Error()};
      }
      if (MonoNs() >= deadline) return {Command(), ErrPublishTimeout};
      if (Error err = Pump(true, 1000); err && err != ErrPublishTimeout) return {Command(), err};
    }
  }

  void OnControl(std::uint8_t type, std::span<const std::uint8_t> body) override {
    if (type == 5 && body.size() >= 4) ackWindow_ = bigEndian::Uint32(body.data());
    if (type == 4 && body.size() >= 2 && bigEndian::Uint16(body.data()) == 6) {
      auto p = UserControlPayload(7, body.subspan(2));
      (void)Send(2, 4, 0, 0, p);
    }
  }
  void OnCommand(std::uint8_t type, std::uint32_t, std::span<const std::uint8_t> body) override {
    if (type != 20) return;
    auto [c, err] = ParseCommand(body);
    // Undecodable commands are dropped; if one was the awaited answer, Await ends by its deadline.
    if (!err) pending_.push_back(std::move(c));
  }
  void OnMedia(std::uint8_t, std::uint32_t, std::span<const std::uint8_t>, std::uint32_t) override {}

  int fd;
  std::uint32_t chunkSize = 128;

 private:
  RtmpReader reader_;
  std::vector<std::uint8_t> out_;
  std::deque<Command> pending_;
  std::uint64_t received_ = 0, lastAck_ = 0;
  std::uint32_t ackWindow_ = 2500000;
};

// A byte source over a C file.
struct FileSource {
  std::FILE* f;
  std::pair<std::size_t, Error> Read(std::span<std::uint8_t> dst) {
    std::size_t n = std::fread(dst.data(), 1, dst.size(), f);
    // fread gives 0 at the end of the file and on a read error, so both come out as ErrEOF; an
    // empty dst is not taken for the end.
    if (n == 0 && !dst.empty()) return {0, ErrEOF};
    return {n, Error()};
  }
};

Error handshake(Conn& c) {
  auto hello = ClientHello();
  if (Error err = c.SendAll(hello)) return err;
  std::vector<std::uint8_t> s(1 + 2 * kHandshakeSize);
  std::size_t got = 0;
  timeval tv{10, 0};
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (got < s.size()) {
    ssize_t n = ::recv(c.fd, s.data() + got, s.size() - got, 0);
    if (n == 0) return ErrPublishClosed;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN ? ErrPublishTimeout : Error::New(std::string("publish: read: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  if (s[0] != 3) return ErrRTMPHandshake;
  return c.SendAll({s.data() + 1, kHandshakeSize});
}

// Connects, handshakes and publishes `name`: the connection ready for media and
// the stream id the server gave it.
Error openPublisher(const PublishOptions& o, const std::string& name, std::unique_ptr<Conn>& out, std::uint32_t& sid) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(std::string("publish: socket: ") + std::strerror(errno));
  // From here the Conn owns fd, so each early return below closes it.
  auto conn = std::make_unique<Conn>(fd);
  Conn& c = *conn;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(o.Target.Port);
  a.sin_addr.s_addr = htonl(o.Target.Addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
    return Error::New(std::string("publish: connect: ") + std::strerror(errno));
  if (Error err = handshake(c)) return err;

  auto size = Uint32Payload(o.ChunkSize);
  if (Error err = c.Send(2, 1, 0, 0, size)) return err;
  // Changed only after the announcement has gone out at 128. With a ChunkSize of 4096, for
  // example, a 1000-byte message then travels as one chunk where 128 needs 8.
  c.chunkSize = o.ChunkSize;
  auto connectCmd = ConnectCommand(o.Target.App, o.Target.TcURL, true);
  if (Error err = c.Send(kCommandCSID, 20, 0, 0, connectCmd)) return err;
  if (auto [cmd, err] = c.Await(1, ""); err || cmd.Name != "_result")
    return err ? err : Error::New("publish: connect refused: " + StatusCode(cmd));

  auto createCmd = CreateStreamCommand(2);
  if (Error err = c.Send(kCommandCSID, 20, 0, 0, createCmd)) return err;
  auto [created, err1] = c.Await(2, "");
  if (err1) return err1;
  if (created.Name != "_result") return Error::New("publish: createStream refused");
  sid = 1;
  for (const auto& v : created.Args)
    if (v.IsNumber()) sid = static_cast<std::uint32_t>(v.Number());

  auto publishCmd = PublishCommand(3, name);
  if (Error err = c.Send(kCommandCSID, 20, sid, 0, publishCmd)) return err;
  auto [status, err2] = c.Await(0, "onStatus");
  if (err2) return err2;
  if (StatusCode(status) != "NetStream.Publish.Start") return Error::New("publish: refused: " + StatusCode(status));
  // Handed over only on success; on an error the caller's pointer is left as it was.
  out = std::move(conn);
  return Error();
}

Error sendMetaData(Conn& c, std::uint32_t sid, const SynthConfig& s) {
  auto meta = MetaDataMessage(640, 360, s.FPS, s.Bitrate / 1000, s.Audio ? s.AudioBitrate / 1000 : 0);
  return c.Send(kCommandCSID, 18, sid, 0, meta);
}

// Sends one message on the chunk stream for its type and counts it once written; Bytes is payload
// without chunk headers. The non-waiting Pump then answers pings, reports a closed connection and
// keeps unread replies from piling up in the socket.
Error sendMedia(Conn& c, std::uint32_t sid, std::uint8_t type, std::uint32_t ts, std::span<const std::uint8_t> body,
                PublishResult& r) {
  if (Error err = c.Send(type == 8 ? kAudioCSID : type == 9 ? kVideoCSID : kCommandCSID, type, sid, ts, body))
    return err;
  ++r.Frames;
  r.Bytes += body.size();
  return c.Pump(false, 0);
}

// Up to 20 ms behind is not counted. A frame 35 ms behind adds one to Late and can raise MaxLateMs
// to 35.
void noteLate(PublishResult& r, std::uint64_t due, std::uint64_t now) {
  if (now > due && now - due > 20'000'000) {
    ++r.Late;
    r.MaxLateMs = std::max(r.MaxLateMs, static_cast<double>(now - due) / 1e6);
  }
}

// Many streams from one process: every stream its own connection and its own
// synthetic stream, their starts spread evenly over one group of pictures (rooms
// are independent, so their key frames do not all fall on the same instant),
// sent by a few threads, each taking the frame due first among its streams.
std::pair<PublishResult, Error> runPublishStreams(const PublishOptions& o,
                                                  const std::function<void(const std::string&)>& log) {
  PublishResult total;
  if (!o.File.empty()) return {total, Error::New("publish: --file publishes one stream")};
  struct Stream {
    std::unique_ptr<Conn> conn;
    std::uint32_t sid = 1;
    SynthStream synth;
    SynthFrame next;
    std::uint64_t t0 = 0;
  };
  std::vector<Stream> streams;
  streams.reserve(static_cast<std::size_t>(o.Streams));
  for (int i = 0; i < o.Streams; ++i) {
    Stream& st = streams.emplace_back(Stream{nullptr, 1, SynthStream(o.Synth), {}, 0});
    if (Error err = openPublisher(o, StreamTarget(o.Target.Stream, i), st.conn, st.sid))
      return {total, Error::New("stream " + std::to_string(i) + ": " + err.String())};
    // The headers go into a throwaway result, so the totals cover the paced frames alone.
    PublishResult ignored;
    Error err = sendMetaData(*st.conn, st.sid, o.Synth);
    if (!err) err = sendMedia(*st.conn, st.sid, 9, 0, SynthStream::VideoHeader(), ignored);
    if (!err && o.Synth.Audio) err = sendMedia(*st.conn, st.sid, 8, 0, SynthStream::AudioHeader(), ignored);
    if (err) return {total, err};
  }
  log("publishing " + std::to_string(o.Streams) + " streams " + o.Target.TcURL + "/" +
      StreamTarget(o.Target.Stream, 0) + " ... " + StreamTarget(o.Target.Stream, o.Streams - 1));

  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  int threads = o.Threads > 0 ? o.Threads : std::max(1, CPU_COUNT(&set));
  threads = std::min(threads, o.Streams);
  // Taken once all streams are open, so connection time uses up none of Duration.
  const std::uint64_t start = MonoNs();
  const auto limitNs = static_cast<std::uint64_t>(o.Duration * 1e9);
  // With a GOP of 2 seconds and 4 streams the offsets are 0, 0.5, 1 and 1.5 seconds.
  const double spreadNs = o.Synth.GOP * 1e9 / o.Streams;
  for (int i = 0; i < o.Streams; ++i) {
    streams[i].t0 = start + static_cast<std::uint64_t>(spreadNs * i);
    streams[i].next = streams[i].synth.Next();
  }

  std::atomic<bool> stop{false};
  // One slot for each thread, so results need no lock; they are read after the join.
  std::vector<PublishResult> results(static_cast<std::size_t>(threads));
  std::vector<Error> errors(static_cast<std::size_t>(threads));
  auto run = [&](int k) {
    PublishResult& r = results[static_cast<std::size_t>(k)];
    using Due = std::pair<std::uint64_t, std::size_t>;  // absolute due time, stream
    // std::greater puts the earliest due time on top. A stream has at most one entry, its next
    // frame, which keeps its frames in order.
    std::priority_queue<Due, std::vector<Due>, std::greater<>> queue;
    // Stream i belongs to thread i % threads: with 3 threads, thread 1 has 1, 4, 7 and so on. No
    // stream is shared, so its connection and generator need no lock.
    for (std::size_t i = static_cast<std::size_t>(k); i < streams.size(); i += static_cast<std::size_t>(threads))
      if (streams[i].next.DueNs <= limitNs) queue.emplace(streams[i].t0 + streams[i].next.DueNs, i);
    // The streams are all built from the same o.Synth, so one buffer sized from the first serves
    // the whole thread.
    std::vector<std::uint8_t> body(streams[0].synth.MaxFrame() + 64);
    while (!queue.empty() && !stop.load(std::memory_order_relaxed)) {
      auto [due, i] = queue.top();
      queue.pop();
      std::uint64_t now = MonoNs();
      // A late frame is sent at once, never skipped, so a delay is made up as fast as the
      // connection allows.
      if (due > now) SleepUntilNs(due);
      else noteLate(r, due, now);
      Stream& st = streams[i];
      SynthStream::Fill(st.next, body, due);
      if (Error err = sendMedia(*st.conn, st.sid, st.next.Type, st.next.Timestamp, {body.data(), st.next.Size}, r)) {
        errors[static_cast<std::size_t>(k)] = Error::New("stream " + std::to_string(i) + ": " + err.String());
        // One failed stream ends the run: the other threads see stop before their next frame.
        stop = true;
        return;
      }
      st.next = st.synth.Next();
      if (st.next.DueNs <= limitNs) queue.emplace(st.t0 + st.next.DueNs, i);
    }
  };
  std::vector<std::thread> ths;
  for (int k = 0; k < threads; ++k) ths.emplace_back(run, k);
  for (auto& t : ths) t.join();
  // Holds the error of the lowest-numbered thread that has one, which need not be the earliest in
  // time.
  Error first;
  for (int k = 0; k < threads; ++k) {
    const PublishResult& r = results[static_cast<std::size_t>(k)];
    total.Frames += r.Frames;
    total.Bytes += r.Bytes;
    total.Late += r.Late;
    total.MaxLateMs = std::max(total.MaxLateMs, r.MaxLateMs);
    if (!first && errors[static_cast<std::size_t>(k)]) first = errors[static_cast<std::size_t>(k)];
  }
  total.Seconds = static_cast<double>(MonoNs() - start) / 1e9;
  return {total, first};
}

}  // namespace

std::pair<PublishResult, Error> RunPublish(const PublishOptions& o,
                                           const std::function<void(const std::string&)>& log) {
  if (o.Streams > 1 && o.Media.Video != VideoCodec::H264Synthetic)
    return {PublishResult{}, Error::New("publish: --codec publishes one stream")};
  if (o.Streams > 1) return runPublishStreams(o, log);
  PublishResult r;
  std::unique_ptr<Conn> conn;
  std::uint32_t sid = 1;
  const std::string& name = o.Target.Stream;
  if (Error err = openPublisher(o, name, conn, sid)) return {r, err};
  Conn& c = *conn;
  log("publishing " + o.Target.TcURL + "/" + name);

  std::uint64_t t0 = MonoNs();
  const auto limitNs = static_cast<std::uint64_t>(o.Duration * 1e9);
  auto pace = [&](std::uint64_t dueNs) {
    std::uint64_t due = t0 + dueNs;
    std::uint64_t now = MonoNs();
    if (due > now) SleepUntilNs(due);
    else noteLate(r, due, now);
  };
  auto send = [&](std::uint8_t type, std::uint32_t ts, std::span<const std::uint8_t> body) {
    return sendMedia(c, sid, type, ts, body, r);
  };

  if (o.Media.Video != VideoCodec::H264Synthetic) {
    auto [media, merr] = LoadCodecMedia(o.Media);
    if (merr) return {r, merr};
    t0 = MonoNs();  // making the streams is not sending them late
    std::FILE* save = o.Save.empty() ? nullptr : std::fopen(o.Save.c_str(), "wb");
    if (!o.Save.empty() && !save) return {r, Error::New("publish: cannot write " + o.Save)};
    if (save) std::fwrite(FLVHeader.data(), 1, FLVHeader.size(), save);
    auto sendTag = [&](const MediaTag& t, std::uint32_t ts) {
      if (save) {
        const auto n = static_cast<std::uint32_t>(t.Body.size());
        const std::uint8_t head[11] = {t.Type,
                                       static_cast<std::uint8_t>(n >> 16),
                                       static_cast<std::uint8_t>(n >> 8),
                                       static_cast<std::uint8_t>(n),
                                       static_cast<std::uint8_t>(ts >> 16),
                                       static_cast<std::uint8_t>(ts >> 8),
                                       static_cast<std::uint8_t>(ts),
                                       static_cast<std::uint8_t>(ts >> 24),
                                       0,
                                       0,
                                       0};
        const std::uint32_t prev = n + 11;
        const std::uint8_t tail[4] = {static_cast<std::uint8_t>(prev >> 24), static_cast<std::uint8_t>(prev >> 16),
                                      static_cast<std::uint8_t>(prev >> 8), static_cast<std::uint8_t>(prev)};
        std::fwrite(head, 1, sizeof head, save);
        std::fwrite(t.Body.data(), 1, t.Body.size(), save);
        std::fwrite(tail, 1, sizeof tail, save);
      }
      return send(t.Type, ts, t.Body);
    };
    Error err;
    for (const MediaTag& t : media.Headers) {
      if ((err = sendTag(t, 0))) break;
    }
    // The loop repeats from its first key frame, its time running on.
    for (std::uint64_t loop = 0; !err && media.LoopMs > 0; ++loop) {
      bool done = false;
      for (const MediaTag& t : media.Frames) {
        const std::uint64_t ms = loop * media.LoopMs + t.Timestamp;
        if (ms * 1'000'000 > limitNs) {
          done = true;
          break;
        }
        pace(ms * 1'000'000);
        if ((err = sendTag(t, static_cast<std::uint32_t>(ms)))) break;
      }
      if (done) break;
    }
    if (save) std::fclose(save);
    r.Seconds = static_cast<double>(MonoNs() - t0) / 1e9;
    return {r, err};
  }

  if (!o.File.empty()) {
    std::FILE* f = std::fopen(o.File.c_str(), "rb");
    if (!f) return {r, Error::New("publish: cannot open " + o.File)};
    FileSource src{f};
    std::uint8_t header[13];
    Error err = ReadFull(src, std::span<std::uint8_t>(header));
    if (!err && (header[0] != 'F' || header[1] != 'L' || header[2] != 'V'))
      err = Error::New("publish: not an FLV file");
    bool first = true;
    std::uint32_t base = 0;
    while (!err) {
      auto [pkt, rerr] = ReadFLVTag(src);
      if (rerr) break;  // the end of the file, or a tag cut short
      if (first) base = pkt->Timestamp, first = false;
      std::uint64_t due = static_cast<std::uint64_t>(pkt->Timestamp - base) * 1'000'000;
      if (due > limitNs) break;
      pace(due);
      err = send(pkt->Type, pkt->Timestamp - base, pkt->Payload.Span());
    }
    std::fclose(f);
    r.Seconds = static_cast<double>(MonoNs() - t0) / 1e9;
    return {r, err};
  }

  SynthStream synth(o.Synth);
  if (Error err = sendMetaData(c, sid, o.Synth)) return {r, err};
  if (Error err = send(9, 0, SynthStream::VideoHeader())) return {r, err};
  if (o.Synth.Audio)
    if (Error err = send(8, 0, SynthStream::AudioHeader())) return {r, err};
  std::vector<std::uint8_t> body(synth.MaxFrame() + 64);
  for (;;) {
    SynthFrame f = synth.Next();
    if (f.DueNs > limitNs) break;
    pace(f.DueNs);
    // The time the frame was due: a server that stops reading its publisher
    // (back-pressure) delays every frame, and that delay is latency too.
    SynthStream::Fill(f, body, t0 + f.DueNs);
    if (Error err = send(f.Type, f.Timestamp, {body.data(), f.Size})) {
      r.Seconds = static_cast<double>(MonoNs() - t0) / 1e9;
      return {r, err};
    }
  }
  r.Seconds = static_cast<double>(MonoNs() - t0) / 1e9;
  return {r, Error()};
}

}  // namespace halvec::bench
