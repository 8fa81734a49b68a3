#include "bench/load/codec_media.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "halvec/avformat/picture_size.h"

extern char** environ;

namespace halvec::bench {

namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The first bytes of an enhanced video tag: frame type and packet type, FourCC.
Bytes enhancedVideo(bool key, std::uint8_t packetType, const char* fourcc) {
  Bytes b(5);
  b[0] = static_cast<std::uint8_t>(0x80 | (key ? 0x10 : 0x20) | packetType);
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i) + 1] = static_cast<std::uint8_t>(fourcc[i]);
  return b;
}

std::uint32_t frameMs(std::size_t i, double fps) {
  return static_cast<std::uint32_t>(std::llround(static_cast<double>(i) * 1000.0 / fps));
}

std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> nal) {
  std::vector<std::uint8_t> out;
  int zeros = 0;
  for (std::uint8_t b : nal) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

// The NAL units of an Annex B stream, without their start codes.
std::vector<std::span<const std::uint8_t>> splitAnnexB(std::span<const std::uint8_t> b) {
  std::vector<std::span<const std::uint8_t>> nals;
  std::size_t i = 0, start = std::string::npos;
  while (i + 3 <= b.size()) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      if (start != std::string::npos) {
        std::size_t end = i;
        while (end > start && b[end - 1] == 0) --end;  // the zero of a four-byte start code
        nals.push_back(b.subspan(start, end - start));
      }
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  if (start != std::string::npos && start < b.size()) nals.push_back(b.subspan(start));
  return nals;
}

Error runFFmpeg(std::vector<std::string> args, const std::string& out) {
  const std::string tmp = out + ".part" + std::to_string(::getpid());
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  args.push_back(tmp);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0)
    return Error::New("media: cannot run ffmpeg");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::remove(tmp.c_str());
    return Error::New("media: ffmpeg failed making " + out);
  }
  if (std::rename(tmp.c_str(), out.c_str()) != 0) return Error::New("media: cannot keep " + out);
  return Error();
}

std::pair<Bytes, Error> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {{}, Error::New("media: cannot read " + path)};
  return {Bytes(std::istreambuf_iterator<char>(f), {}), Error()};
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace

bool ParseVideoCodec(const std::string& name, VideoCodec& out) {
  if (name == "hevc") out = VideoCodec::HEVC;
  else if (name == "av1") out = VideoCodec::AV1;
  else if (name == "vp9") out = VideoCodec::VP9;
  else return false;
  return true;
}

std::pair<CodecMedia, Error> HEVCTags(std::span<const std::uint8_t> annexB, double fps, bool classic) {
  CodecMedia m;
  std::span<const std::uint8_t> vps, sps, pps;
  std::vector<Bytes> units;  // access units, length-prefixed NAL units
  std::vector<bool> keys;
  bool unitHasSlice = false;
  for (std::span<const std::uint8_t> nal : splitAnnexB(annexB)) {
    if (nal.size() < 3) continue;
    const unsigned type = (nal[0] >> 1) & 0x3F;
    if (type == 32 && vps.empty()) vps = nal;
    if (type == 33 && sps.empty()) sps = nal;
    if (type == 34 && pps.empty()) pps = nal;
    const bool vcl = type < 32;
    const bool firstSlice = vcl && (nal[2] & 0x80);
    // A new access unit starts at its first slice or at what goes before it.
    if ((firstSlice || type == 35 || (type >= 32 && type <= 34) || type == 39) && unitHasSlice) {
      unitHasSlice = false;
      units.emplace_back();
      keys.push_back(false);
    }
    if (units.empty()) {
      units.emplace_back();
      keys.push_back(false);
    }
    if (type == 35 || (type >= 32 && type <= 34)) continue;  // in the record, not in the frames
    if (vcl) unitHasSlice = true;
    if (type >= 16 && type <= 21) keys.back() = true;
    put32(units.back(), static_cast<std::uint32_t>(nal.size()));
    units.back().insert(units.back().end(), nal.begin(), nal.end());
  }
  if (vps.empty() || sps.empty() || pps.empty()) return {m, Error::New("media: hevc stream without parameter sets")};
  const Bytes rbsp = unescape(sps);
  if (rbsp.size() < 15) return {m, Error::New("media: hevc SPS too short")};
  // The record: the SPS's general profile, tier and level; 4:2:0, 8 bits (as
  // the streams are made); four-byte NAL lengths; the three parameter sets.
  Bytes rec = {0x01};
  rec.insert(rec.end(), rbsp.begin() + 3, rbsp.begin() + 15);
  for (std::uint8_t b : {0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0F, 0x03}) rec.push_back(b);
  for (auto [type, nal] : {std::pair{32, vps}, std::pair{33, sps}, std::pair{34, pps}}) {
    rec.push_back(static_cast<std::uint8_t>(0x80 | type));
    put16(rec, 1);
    put16(rec, static_cast<unsigned>(nal.size()));
    rec.insert(rec.end(), nal.begin(), nal.end());
  }
  auto head = [&](bool key, bool sequence) {
    if (classic)
      return Bytes{static_cast<std::uint8_t>(key ? 0x1C : 0x2C), sequence ? std::uint8_t{0} : std::uint8_t{1}, 0, 0, 0};
    Bytes b = enhancedVideo(key, sequence ? 0 : 1, "hvc1");
    if (!sequence) b.insert(b.end(), {0, 0, 0});  // composition time: the streams have no B-frames
    return b;
  };
  MediaTag seq{9, 0, true, head(true, true)};
  seq.Body.insert(seq.Body.end(), rec.begin(), rec.end());
  m.Headers.push_back(std::move(seq));
  for (std::size_t i = 0; i < units.size(); ++i) {
    MediaTag t{9, frameMs(i, fps), keys[i], head(keys[i], false)};
    t.Body.insert(t.Body.end(), units[i].begin(), units[i].end());
    m.Frames.push_back(std::move(t));
  }
  if (m.Frames.empty() || !m.Frames.front().Key)
    return {m, Error::New("media: hevc stream does not start with a key frame")};
  m.LoopMs = frameMs(units.size(), fps);
  return {m, Error()};
}

std::pair<CodecMedia, Error> IVFTags(std::span<const std::uint8_t> ivf, VideoCodec codec, double fps) {
  CodecMedia m;
  if (ivf.size() < 32 || ivf[0] != 'D' || ivf[1] != 'K' || ivf[2] != 'I' || ivf[3] != 'F')
    return {m, Error::New("media: not an IVF file")};
  std::size_t pos = ivf[6] | ivf[7] << 8;
  const char* fourcc = codec == VideoCodec::AV1 ? "av01" : "vp09";
  Bytes sequenceHeader;
  std::size_t n = 0;
  while (pos + 12 <= ivf.size()) {
    const std::size_t size = le32(ivf.data() + pos);
    pos += 12;
    if (size > ivf.size() - pos) return {m, Error::New("media: IVF frame past the end")};
    std::span<const std::uint8_t> frame = ivf.subspan(pos, size);
    pos += size;
    Bytes data;
    bool key = false;
    if (codec == VideoCodec::AV1) {
      // The OBUs of the temporal unit, less its temporal delimiter; one with a
      // sequence header starts a coded video sequence.
      std::size_t p = 0;
      while (p < frame.size()) {
        const std::size_t start = p;
        const std::uint8_t h = frame[p++];
        if (h & 0x04) ++p;
        std::size_t len = 0;
        for (int i = 0; p < frame.size() && i < 8; ++i) {
          const std::uint8_t b = frame[p++];
          len |= static_cast<std::size_t>(b & 0x7F) << (7 * i);
          if (!(b & 0x80)) break;
        }
        if (!(h & 0x02) || len > frame.size() - std::min(p, frame.size()))
          return {m, Error::New("media: AV1 OBU without a size or past its frame")};
        p += len;
        const unsigned type = (h >> 3) & 0x0F;
        if (type == 2) continue;
        if (type == 1) {
          key = true;
          if (sequenceHeader.empty())
            sequenceHeader.assign(frame.begin() + static_cast<std::ptrdiff_t>(start),
                                  frame.begin() + static_cast<std::ptrdiff_t>(p));
        }
        data.insert(data.end(), frame.begin() + static_cast<std::ptrdiff_t>(start),
                    frame.begin() + static_cast<std::ptrdiff_t>(p));
      }
    } else {
      key = !ParseVP9KeyFrameSize(frame).second;
      data.assign(frame.begin(), frame.end());
    }
    MediaTag t{9, frameMs(n, fps), key, enhancedVideo(key, 1, fourcc)};
    t.Body.insert(t.Body.end(), data.begin(), data.end());
    m.Frames.push_back(std::move(t));
    ++n;
  }
  if (m.Frames.empty() || !m.Frames.front().Key)
    return {m, Error::New("media: stream does not start with a key frame")};
  Bytes record;
  if (codec == VideoCodec::AV1) {
    auto [info, err] = ParseAV1SequenceHeader(sequenceHeader);
    if (err) return {m, Error::New("media: AV1 sequence header: " + err.String())};
    // av1C: marker and version, profile and level, 4:2:0 8-bit, then the sequence header.
    record = {0x81, static_cast<std::uint8_t>(info.ProfileIdc << 5 | (info.LevelIdc & 0x1F)), 0x0C, 0x00};
    record.insert(record.end(), sequenceHeader.begin(), sequenceHeader.end());
  } else {
    // vpcC version 1: profile 0, level 3.1, 8 bits 4:2:0, BT.709, no initialization data.
    record = {0x01, 0x00, 0x00, 0x00, 0x00, 31, 0x82, 0x01, 0x01, 0x01, 0x00, 0x00};
  }
  MediaTag seq{9, 0, true, enhancedVideo(true, 0, fourcc)};
  seq.Body.insert(seq.Body.end(), record.begin(), record.end());
  m.Headers.push_back(std::move(seq));
  m.LoopMs = frameMs(n, fps);
  return {m, Error()};
}

std::pair<CodecMedia, Error> OggOpusTags(std::span<const std::uint8_t> ogg) {
  CodecMedia m;
  std::vector<Bytes> packets;
  Bytes current;
  std::size_t pos = 0;
  while (pos + 27 <= ogg.size()) {
    if (ogg[pos] != 'O' || ogg[pos + 1] != 'g' || ogg[pos + 2] != 'g' || ogg[pos + 3] != 'S')
      return {m, Error::New("media: not an Ogg page")};
    const std::size_t segments = ogg[pos + 26];
    std::size_t data = pos + 27 + segments;
    if (data > ogg.size()) return {m, Error::New("media: Ogg page past the end")};
    for (std::size_t s = 0; s < segments; ++s) {
      const std::size_t len = ogg[pos + 27 + s];
      if (len > ogg.size() - data) return {m, Error::New("media: Ogg segment past the end")};
      current.insert(current.end(), ogg.begin() + static_cast<std::ptrdiff_t>(data),
                     ogg.begin() + static_cast<std::ptrdiff_t>(data + len));
      data += len;
      if (len < 255) packets.push_back(std::move(current)), current.clear();
    }
    pos = data;
  }
  if (packets.size() < 3 || packets[0].size() < 19 ||
      std::string(packets[0].begin(), packets[0].begin() + 8) != "OpusHead")
    return {m, Error::New("media: no Opus stream in the Ogg file")};
  // The sequence start carries the identification header, as ffmpeg keeps it.
  MediaTag seq{8, 0, false, {0x90, 'O', 'p', 'u', 's'}};
  seq.Body.insert(seq.Body.end(), packets[0].begin(), packets[0].end());
  m.Headers.push_back(std::move(seq));
  double ms = 0;
  for (std::size_t i = 2; i < packets.size(); ++i) {
    const Bytes& p = packets[i];
    if (p.empty()) continue;
    MediaTag t{8, static_cast<std::uint32_t>(std::llround(ms)), false, {0x91, 'O', 'p', 'u', 's'}};
    t.Body.insert(t.Body.end(), p.begin(), p.end());
    m.Frames.push_back(std::move(t));
    // The packet's length from its TOC byte: the frame size of its mode times its frame count.
    const unsigned config = p[0] >> 3;
    static constexpr double kSilk[] = {10, 20, 40, 60}, kHybrid[] = {10, 20}, kCelt[] = {2.5, 5, 10, 20};
    const double frame = config < 12 ? kSilk[config % 4] : config < 16 ? kHybrid[config % 2] : kCelt[config % 4];
    const unsigned code = p[0] & 3;
    const unsigned count = code == 0 ? 1 : code < 3 ? 2 : p.size() > 1 ? (p[1] & 0x3F) : 1;
    ms += frame * count;
  }
  m.LoopMs = static_cast<std::uint32_t>(std::llround(ms));
  return {m, Error()};
}

std::pair<CodecMedia, Error> LoadCodecMedia(const CodecMediaOptions& o) {
  CodecMedia m;
  if (o.Dir.empty()) return {m, Error::New("media: no directory for the streams")};
  ::mkdir(o.Dir.c_str(), 0700);
  const auto gop = std::max(1L, std::lround(o.FPS * o.GOP));
  const std::string size = std::to_string(o.Width) + "x" + std::to_string(o.Height);
  const std::string rate = std::to_string(std::lround(o.FPS));
  const std::string kbps = std::to_string(std::lround(o.Bitrate / 1000)) + "k";
  const std::string secs = std::to_string(o.Seconds);
  const std::string tag =
      size + "_" + rate + "_" + std::to_string(gop) + "_" + kbps + "_" + std::to_string(std::lround(o.Seconds * 1000));
  const std::vector<std::string> input = {"-f", "lavfi", "-i",       "testsrc2=size=" + size + ":rate=" + rate,
                                          "-t", secs,    "-pix_fmt", "yuv420p"};
  std::string video;
  std::vector<std::string> args = input;
  switch (o.Video) {
    case VideoCodec::HEVC:
      video = o.Dir + "/hevc_" + tag + ".hevc";
      args.insert(args.end(), {"-c:v", "libx265", "-b:v", kbps, "-x265-params",
                               "log-level=error:bframes=0:scenecut=0:keyint=" + std::to_string(gop) +
                                   ":min-keyint=" + std::to_string(gop),
                               "-f", "hevc"});
      break;
    case VideoCodec::AV1:
      video = o.Dir + "/av1_" + tag + ".ivf";
      args.insert(args.end(), {"-c:v", "libaom-av1", "-cpu-used", "8", "-lag-in-frames", "0", "-row-mt", "1", "-g",
                               std::to_string(gop), "-keyint_min", std::to_string(gop), "-b:v", kbps, "-f", "ivf"});
      break;
    case VideoCodec::VP9:
      video = o.Dir + "/vp9_" + tag + ".ivf";
      args.insert(args.end(),
                  {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-lag-in-frames", "0", "-g",
                   std::to_string(gop), "-keyint_min", std::to_string(gop), "-b:v", kbps, "-f", "ivf"});
      break;
    case VideoCodec::H264Synthetic:
      return {m, Error::New("media: the synthetic stream is not made here")};
  }
  if (!exists(video))
    if (Error err = runFFmpeg(args, video)) return {m, err};
  auto [bytes, rerr] = readFile(video);
  if (rerr) return {m, rerr};
  auto [v, verr] = o.Video == VideoCodec::HEVC ? HEVCTags(bytes, o.FPS, o.Classic) : IVFTags(bytes, o.Video, o.FPS);
  if (verr) return {m, verr};
  m = std::move(v);
  if (o.Opus) {
    const std::string audio = o.Dir + "/opus_" + std::to_string(std::lround(o.Seconds * 1000)) + ".opus";
    if (!exists(audio)) {
      if (Error err = runFFmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", secs, "-ac", "2",
                                 "-c:a", "libopus", "-b:a", "64k", "-f", "ogg"},
                                audio))
        return {m, err};
    }
    auto [ab, aerr] = readFile(audio);
    if (aerr) return {m, aerr};
    auto [a, oerr] = OggOpusTags(ab);
    if (oerr) return {m, oerr};
    m.Headers.insert(m.Headers.end(), a.Headers.begin(), a.Headers.end());
    // Both tracks loop together: the audio that runs past the pictures is left out.
    std::vector<MediaTag> frames;
    std::merge(m.Frames.begin(), m.Frames.end(), a.Frames.begin(), a.Frames.end(), std::back_inserter(frames),
               [](const MediaTag& x, const MediaTag& y) { return x.Timestamp < y.Timestamp; });
    std::erase_if(frames, [&](const MediaTag& t) { return t.Type == 8 && t.Timestamp >= m.LoopMs; });
    m.Frames = std::move(frames);
  }
  return {m, Error()};
}

}  // namespace halvec::bench
