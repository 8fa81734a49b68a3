/*
 * Builds fragmented MP4 in memory: an init segment for one video track, one audio track or both,
 * then fragments that carry their samples. It also reads audio configuration into AudioConfig and
 * turns codec configuration bytes into codec name strings. Boxes are appended front to back, each
 * opened, filled and closed, and values known only later are patched in place. Fragment stores
 * just the box bytes and points at the sample data, so its byte vector and the samples must stay
 * alive and unchanged while the buffers are in use. Track ids and timescales in the fragments must
 * agree with those in the init segment.
 */
#include "halvec/avformat/fmp4.h"

#include <fmt/format.h>

#include "halvec/avformat/codec.h"
#include "halvec/util/big_little_endian.h"

namespace halvec::fmp4 {

namespace {

// Appends boxes to a byte vector; a box's size is filled in when it closes.
class Boxes {
 public:
  // Appends to the caller's vector and does not own it. Positions are kept as offsets, which stay
  // valid when the vector reallocates.
  explicit Boxes(std::vector<std::uint8_t>& b) : b_(b) {}

  // Returns the box's offset, which Close needs later. The array type admits a four-character
  // literal, whose closing NUL is not written.
  std::size_t Open(const char (&type)[5]) {
    std::size_t at = b_.size();
    U32(0);
    b_.insert(b_.end(), type, type + 4);
    return at;
  }
  std::size_t OpenFull(const char (&type)[5], std::uint8_t version, std::uint32_t flags) {
    std::size_t at = Open(type);
    // The version takes the top byte and the flags the low 24 bits.
    U32((std::uint32_t{version} << 24) | (flags & 0xFFFFFF));
    return at;
  }
  // Counts everything since Open, including the 8-byte box head, so a box must be closed after its
  // last child and before its next sibling is begun. A box with nothing in it gets size 8.
  void Close(std::size_t at) { bigEndian::PutUint32(&b_[at], static_cast<std::uint32_t>(b_.size() - at)); }

  void U8(std::uint8_t v) { b_.push_back(v); }
  void U16(std::uint16_t v) {
    U8(static_cast<std::uint8_t>(v >> 8));
    U8(static_cast<std::uint8_t>(v));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }
  void U64(std::uint64_t v) {
    U32(static_cast<std::uint32_t>(v >> 32));
    U32(static_cast<std::uint32_t>(v));
  }
  void Zeros(std::size_t n) { b_.insert(b_.end(), n, 0); }
  void Bytes(std::span<const std::uint8_t> s) { b_.insert(b_.end(), s.begin(), s.end()); }
  void Text(std::string_view s) { b_.insert(b_.end(), s.begin(), s.end()); }
  std::size_t Size() const { return b_.size(); }
  std::vector<std::uint8_t>& Vec() { return b_; }

 private:
  std::vector<std::uint8_t>& b_;
};

// The unity matrix of mvhd and tkhd.
void matrix(Boxes& w) {
  // The last entry is 1.0 in 2.30 fixed point, while the other two ones are 16.16, hence the
  // different constants.
  for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) w.U32(v);
}

// ---- codec-specific sample entries: one function per codec ----

// The visual sample entry: avc1 and avcC, hvc1 and hvcC, or av01 and av1C.
void avc1(Boxes& w, const VideoConfig& v) {
  // The codec changes only the two box types; the fields between are shared, and anything other
  // than HEVC or AV1 is written as AVC.
  const bool hevc = v.Codec == VideoCodec::HEVC, av1 = v.Codec == VideoCodec::AV1;
  std::size_t entry = hevc ? w.Open("hvc1") : av1 ? w.Open("av01") : w.Open("avc1");
  w.Zeros(6);
  w.U16(1);  // data reference index
  w.Zeros(16);
  w.U16(v.Width);
  w.U16(v.Height);
  w.U32(0x00480000);  // 72 dpi
  w.U32(0x00480000);
  w.U32(0);
  w.U16(1);     // frame count
  w.Zeros(32);  // compressor name
  w.U16(0x0018);
  w.U16(0xFFFF);
  std::size_t avcc = hevc ? w.Open("hvcC") : av1 ? w.Open("av1C") : w.Open("avcC");
  // AVCConfig holds the configuration record for all three codecs and is copied unchanged.
  w.Bytes(v.AVCConfig);
  w.Close(avcc);
  w.Close(entry);
}

// An MPEG-4 descriptor head with a one-to-four-byte length; ours are short.
void descriptor(Boxes& w, std::uint8_t tag, std::size_t len) {
  // Uses the four-byte length form throughout, seven bits a byte with the top bit set on all but
  // the last: 200 becomes 80 80 81 48. The head is thus always 5 bytes, which the size sums in
  // mp4a rely on.
  w.U8(tag);
  w.U8(0x80 | static_cast<std::uint8_t>(len >> 21));
  w.U8(0x80 | static_cast<std::uint8_t>(len >> 14));
  w.U8(0x80 | static_cast<std::uint8_t>(len >> 7));
  w.U8(static_cast<std::uint8_t>(len & 0x7F));
}

void mp4a(Boxes& w, const AudioConfig& a) {
  std::size_t entry = w.Open("mp4a");
  w.Zeros(6);
  w.U16(1);
  w.Zeros(8);
  // A channel count of 0 is written as stereo.
  w.U16(a.Channels ? a.Channels : 2);
  w.U16(16);
  w.Zeros(4);
  // The field is 16.16 fixed point, so 48000 fits but 96000 does not and is written as 0. The
  // track's timescale still carries the full rate.
  w.U32(a.SampleRate <= 0xFFFF ? a.SampleRate << 16 : 0);
  std::size_t esds = w.OpenFull("esds", 0, 0);
  const std::size_t dsi = a.SpecificConfig.size();
  // 13 is the fixed part written below (1 + 1 + 3 + 4 + 4), and 5 is the head of the nested
  // descriptor. A 2-byte config gives 20 here and 34 for the outer descriptor; a field added below
  // must be added to these sums too.
  const std::size_t dcd = 13 + 5 + dsi;
  descriptor(w, 0x03, 3 + 5 + dcd + 5 + 1);  // ES_Descriptor
  w.U16(0);                                  // ES_ID
  w.U8(0);
  descriptor(w, 0x04, dcd);  // DecoderConfigDescriptor
  w.U8(0x40);                // MPEG-4 audio
  w.U8(0x15);                // audio stream
  w.Zeros(3 + 4 + 4);        // buffer size, max and average bit rate unknown
  descriptor(w, 0x05, dsi);
  w.Bytes(a.SpecificConfig);
  descriptor(w, 0x06, 1);  // SLConfigDescriptor
  w.U8(0x02);
  w.Close(esds);
  w.Close(entry);
}

// The Opus sample entry and its dOps box: the OpusHead's fields, but
// big-endian and at version 0, as MP4 readers expect them.
void opus(Boxes& w, const AudioConfig& a) {
  const OpusHead& h = a.Opus;
  std::size_t entry = w.Open("Opus");
  w.Zeros(6);
  w.U16(1);
  w.Zeros(8);
  w.U16(h.Channels);
  w.U16(16);
  w.Zeros(4);
  w.U32(kOpusSampleRate << 16);
  std::size_t dops = w.Open("dOps");
  w.U8(0);
  w.U8(h.Channels);
  w.U16(h.PreSkip);
  w.U32(h.InputSampleRate);
  // The gain is signed; the cast keeps its bit pattern.
  w.U16(static_cast<std::uint16_t>(h.OutputGain));
  w.U8(h.MappingFamily);
  // Family 0 has no mapping table. Otherwise one byte per channel follows, so Channels must not
  // exceed the size of Mapping.
  if (h.MappingFamily != 0) {
    w.U8(h.StreamCount);
    w.U8(h.CoupledCount);
    w.Bytes({h.Mapping.data(), h.Channels});
  }
  w.Close(dops);
  w.Close(entry);
}

// ---- the rest of the init segment ----

void emptyTables(Boxes& w) {
  // The samples are described in the fragments, so these tables are present with zero entries.
  // stsz has a sample size before its count and is written separately.
  auto empty = [&w](const char(&type)[5]) {
    std::size_t b = w.OpenFull(type, 0, 0);
    w.U32(0);
    w.Close(b);
  };
  empty("stts");
  empty("stsc");
  empty("stco");
  std::size_t stsz = w.OpenFull("stsz", 0, 0);
  w.U32(0);
  w.U32(0);
  w.Close(stsz);
}

// Writes one track. The entry callback runs once, inside the open stsd, and must append exactly
// one complete sample entry because the count before it is fixed at 1.
template <typename Entry>
void trak(Boxes& w, std::uint32_t id, std::uint32_t timescale, bool video, std::uint16_t width, std::uint16_t height,
          Entry&& entry) {
  std::size_t trak = w.Open("trak");
  std::size_t tkhd = w.OpenFull("tkhd", 0, 3);  // enabled, in movie
  w.U32(0);
  w.U32(0);
  w.U32(id);
  w.U32(0);
  w.U32(0);  // duration
  w.Zeros(8);
  w.U16(0);                   // layer
  w.U16(video ? 0 : 1);       // alternate group
  w.U16(video ? 0 : 0x0100);  // volume
  w.U16(0);
  matrix(w);
  // Width and height are 16.16 fixed point here, unlike the plain integers in the sample entry.
  w.U32(std::uint32_t{width} << 16);
  w.U32(std::uint32_t{height} << 16);
  w.Close(tkhd);
  std::size_t mdia = w.Open("mdia");
  std::size_t mdhd = w.OpenFull("mdhd", 0, 0);
  w.U32(0);
  w.U32(0);
  w.U32(timescale);
  w.U32(0);
  // Three letters of five bits, each less 0x60: 21, 14 and 4 pack to 0x55C4.
  w.U16(0x55C4);  // "und"
  w.U16(0);
  w.Close(mdhd);
  std::size_t hdlr = w.OpenFull("hdlr", 0, 0);
  w.U32(0);
  w.Text(video ? "vide" : "soun");
  w.Zeros(12);
  w.Text(video ? "VideoHandler" : "SoundHandler");
  // Ends the handler name, which is a NUL-terminated string.
  w.U8(0);
  w.Close(hdlr);
  std::size_t minf = w.Open("minf");
  if (video) {
    std::size_t vmhd = w.OpenFull("vmhd", 0, 1);
    w.Zeros(8);
    w.Close(vmhd);
  } else {
    std::size_t smhd = w.OpenFull("smhd", 0, 0);
    w.Zeros(4);
    w.Close(smhd);
  }
  std::size_t dinf = w.Open("dinf");
  std::size_t dref = w.OpenFull("dref", 0, 0);
  w.U32(1);
  std::size_t url = w.OpenFull("url ", 0, 1);  // media in the same file
  w.Close(url);
  w.Close(dref);
  w.Close(dinf);
  std::size_t stbl = w.Open("stbl");
  std::size_t stsd = w.OpenFull("stsd", 0, 0);
  w.U32(1);
  entry(w);
  w.Close(stsd);
  emptyTables(w);
  w.Close(stbl);
  w.Close(minf);
  w.Close(mdia);
  w.Close(trak);
}

void trex(Boxes& w, std::uint32_t id) {
  std::size_t b = w.OpenFull("trex", 0, 0);
  w.U32(id);
  w.U32(1);  // sample description index
  // Default duration, size and flags can be zero because every trun gives them per sample.
  w.U32(0);
  w.U32(0);
  w.U32(0);
  w.Close(b);
}

constexpr std::uint32_t kSyncSample = 0x02000000;     // depends on no other sample
constexpr std::uint32_t kNonSyncSample = 0x01010000;  // depends on others, not a sync sample

// trun flags: data offset, and per sample duration, size, flags, composition offset.
constexpr std::uint32_t kTrunFlags = 0x000001 | 0x000100 | 0x000200 | 0x000400 | 0x000800;

// Writes one traf; returns where its trun's data offset lies.
std::size_t traf(Boxes& w, std::uint32_t id, const TrackRun& run, bool video) {
  // Needs at least one sample, since the run's start time is read from the first; Fragment skips
  // empty runs.
  std::size_t traf = w.Open("traf");
  std::size_t tfhd = w.OpenFull("tfhd", 0, 0x020000);  // default base is moof
  w.U32(id);
  w.Close(tfhd);
  std::size_t tfdt = w.OpenFull("tfdt", 1, 0);
  w.U64(static_cast<std::uint64_t>(ToTimescale(run.Samples.front().Dts, run.Timescale)));
  w.Close(tfdt);
  std::size_t trun = w.OpenFull("trun", 1, kTrunFlags);  // version 1: signed offsets
  w.U32(static_cast<std::uint32_t>(run.Samples.size()));
  // The data offset depends on the final moof size, so a zero is written and its position
  // returned. That position is never 0, which lets Fragment use 0 for "no run".
  std::size_t offset = w.Size();
  w.U32(0);
  for (std::size_t i = 0; i < run.Samples.size(); ++i) {
    const Sample& s = run.Samples[i];
    // A sample lasts until the next one starts, and the last lasts until EndDts.
    const std::int64_t next = i + 1 < run.Samples.size() ? run.Samples[i + 1].Dts : run.EndDts;
    // Subtracting converted times keeps rounding from adding up: ten 1 ms samples at 44100 total
    // 441 ticks, where converting each duration alone would give 440.
    const std::int64_t dur = ToTimescale(next, run.Timescale) - ToTimescale(s.Dts, run.Timescale);
    // Timestamps that go backwards give a duration of 0 instead of a huge unsigned value.
    w.U32(static_cast<std::uint32_t>(dur > 0 ? dur : 0));
    w.U32(static_cast<std::uint32_t>(s.Data.size()));
    w.U32(!video || s.Key ? kSyncSample : kNonSyncSample);
    // Composition offsets may be negative; they pass through int32 and are stored as two's
    // complement, which trun version 1 allows.
    w.U32(static_cast<std::uint32_t>(static_cast<std::int32_t>(ToTimescale(s.Cts, run.Timescale))));
  }
  w.Close(trun);
  w.Close(traf);
  return offset;
}

std::size_t dataSize(const TrackRun& run) {
  std::size_t n = 0;
  for (const Sample& s : run.Samples) n += s.Data.size();
  return n;
}

}  // namespace

// Unpacks 5 bits of object type, 4 of frequency index and 4 of channels: 12 10 gives object 2,
// index 4 and 2 channels. On failure out is untouched; on success Codec keeps the value the caller
// had set.
Error ParseAudioSpecificConfig(std::span<const std::uint8_t> asc, AudioConfig& out) {
  if (asc.size() < 2) return ErrAudioConfig;
  const unsigned object = asc[0] >> 3;
  const unsigned freq = ((asc[0] & 0x07) << 1) | (asc[1] >> 7);
  const unsigned channels = (asc[1] >> 3) & 0x0F;
  // Type 31 announces a longer form that is not handled here, and an index outside the table has
  // no rate to look up.
  if (object == 0 || object == 31 || freq >= SamplingFrequencies.size()) return ErrAudioConfig;
  out.SpecificConfig = asc;
  out.ObjectType = static_cast<std::uint8_t>(object);
  out.SampleRate = SamplingFrequencies[freq];
  out.Channels = static_cast<std::uint8_t>(channels);
  return Error();
}

// Parses into a local first, so a bad head leaves out untouched; a good one replaces all of it,
// including an earlier SpecificConfig. SampleRate is the fixed Opus rate, not the head's
// InputSampleRate.
Error ParseOpusConfig(std::span<const std::uint8_t> head, AudioConfig& out) {
  OpusHead h;
  if (Error err = ParseOpusHead(head, h)) return err;
  out = AudioConfig{};
  out.Codec = AudioCodec::Opus;
  out.Opus = h;
  out.SampleRate = kOpusSampleRate;
  out.Channels = h.Channels;
  return Error();
}

// The three bytes after the first become hex digits: 01 42 C0 1F gives avc1.42c01f. A shorter
// record gives the bare name.
std::string AVCCodecName(std::span<const std::uint8_t> c) {
  if (c.size() < 4) return "avc1";
  return fmt::format("avc1.{:02x}{:02x}{:02x}", c[1], c[2], c[3]);
}

std::string HEVCCodecName(std::span<const std::uint8_t> c) {
  if (c.size() < 13) return "hvc1";
  // Profile space as a letter, profile, the compatibility flags in reverse bit
  // order, tier and level, then the constraint bytes without trailing zeros.
  static constexpr const char* kSpace[] = {"", "A", "B", "C"};
  std::uint32_t flags = static_cast<std::uint32_t>(c[2]) << 24 | static_cast<std::uint32_t>(c[3]) << 16 |
                        static_cast<std::uint32_t>(c[4]) << 8 | c[5];
  std::uint32_t reversed = 0;
  // Bit i moves to bit 31 - i, so flags 0x60000000 print as 6.
  for (int i = 0; i < 32; ++i) reversed |= ((flags >> i) & 1u) << (31 - i);
  std::string name =
      fmt::format("hvc1.{}{}.{:X}.{}{}", kSpace[c[1] >> 6], c[1] & 0x1F, reversed, (c[1] & 0x20) ? 'H' : 'L', c[12]);
  std::size_t last = 6;
  // Finds the end of the last non-zero constraint byte; zeros before it are kept. B0 followed by
  // five zeros adds just ".B0", and six zeros add nothing.
  for (std::size_t i = 6; i < 12; ++i) {
    if (c[i]) last = i + 1;
  }
  for (std::size_t i = 6; i < last; ++i) name += fmt::format(".{:X}", c[i]);
  return name;
}

std::string AV1CodecName(std::span<const std::uint8_t> c) {
  if (c.size() < 4) return "av01";
  // Bit 0x20 counts only when 0x40 is set: neither gives 8, 0x40 alone 10, both 12. Bytes 81 08 0C
  // 00 therefore give av01.0.08M.08.
  const unsigned bits = (c[2] & 0x40) ? ((c[2] & 0x20) ? 12 : 10) : 8;
  return fmt::format("av01.{}.{:02}{}.{:02}", c[1] >> 5, c[1] & 0x1F, (c[2] & 0x80) ? 'H' : 'M', bits);
}

std::string VideoCodecName(const VideoConfig& v) {
  switch (v.Codec) {
    case VideoCodec::HEVC:
      return HEVCCodecName(v.AVCConfig);
    case VideoCodec::AV1:
      return AV1CodecName(v.AVCConfig);
    case VideoCodec::AVC:
      break;
  }
  return AVCCodecName(v.AVCConfig);
}

std::string AACCodecName(const AudioConfig& a) { return fmt::format("mp4a.40.{}", a.ObjectType ? a.ObjectType : 2); }

std::string AudioCodecName(const AudioConfig& a) { return a.Codec == AudioCodec::Opus ? "opus" : AACCodecName(a); }

std::int64_t ToTimescale(std::int64_t ms, std::uint32_t timescale) {
  // Floor division, so that negative offsets round the same way as positive ones.
  const std::int64_t n = ms * timescale;
  // Plain division would round negatives towards zero. At 44100, 1 ms gives 44 and -1 ms gives
  // -45, the floor of -44.1.
  return n >= 0 ? n / 1000 : -((-n + 999) / 1000);
}

// Either track may be null, but not both. All checks come before out is cleared, so a refused call
// leaves the previous contents in place.
Error InitSegment(const VideoConfig* video, const AudioConfig* audio, std::vector<std::uint8_t>& out) {
  if (!video && !audio) return ErrAVCConfig;
  if (video && video->AVCConfig.size() < (video->Codec == VideoCodec::AV1 ? 4u : 7u)) return ErrAVCConfig;
  if (audio && (audio->Codec == AudioCodec::Opus ? audio->Channels == 0 : audio->SpecificConfig.size() < 2))
    return ErrAudioConfig;
  out.clear();
  Boxes w(out);
  std::size_t ftyp = w.Open("ftyp");
  w.Text("iso6");
  w.U32(1);
  w.Text("iso6cmfcmp41");
  w.Close(ftyp);
  std::size_t moov = w.Open("moov");
  std::size_t mvhd = w.OpenFull("mvhd", 0, 0);
  w.U32(0);
  w.U32(0);
  w.U32(1000);
  w.U32(0);
  w.U32(0x00010000);  // rate 1.0
  w.U16(0x0100);      // volume 1.0
  w.Zeros(10);
  matrix(w);
  w.Zeros(24);
  w.U32(kAudioTrackID + 1);  // next track id
  w.Close(mvhd);
  if (video) {
    trak(w, kVideoTrackID, kVideoTimescale, true, video->Width, video->Height, [&](Boxes& b) { avc1(b, *video); });
  }
  if (audio) {
    // The audio timescale is the sample rate, so the audio runs passed to Fragment must use the
    // same number.
    trak(w, kAudioTrackID, audio->SampleRate, false, 0, 0, [&](Boxes& b) {
      if (audio->Codec == AudioCodec::Opus) {
        opus(b, *audio);
      } else {
        mp4a(b, *audio);
      }
    });
  }
  // Announces that samples follow in fragments, with one trex for each track written above.
  std::size_t mvex = w.Open("mvex");
  if (video) trex(w, kVideoTrackID);
  if (audio) trex(w, kAudioTrackID);
  w.Close(mvex);
  w.Close(moov);
  return Error();
}

// Replaces bytes but appends to bufs, so buffers already queued there stay in front. If both runs
// are empty, a moof without tracks and an empty mdat are still written.
void Fragment(std::uint32_t sequence, const TrackRun& video, const TrackRun& audio, std::vector<std::uint8_t>& bytes,
              std::vector<boost::asio::const_buffer>& bufs) {
  bytes.clear();
  Boxes w(bytes);
  std::size_t moof = w.Open("moof");
  std::size_t mfhd = w.OpenFull("mfhd", 0, 0);
  w.U32(sequence);
  w.Close(mfhd);
  std::size_t videoOffset = 0, audioOffset = 0;
  if (!video.Samples.empty()) videoOffset = traf(w, kVideoTrackID, video, true);
  if (!audio.Samples.empty()) audioOffset = traf(w, kAudioTrackID, audio, false);
  w.Close(moof);
  const std::size_t moofSize = w.Size();
  const std::size_t videoBytes = dataSize(video);
  // 8 is the mdat head, which goes into bytes; the payload itself is never copied there.
  const std::size_t mdatSize = 8 + videoBytes + dataSize(audio);
  // A fragment over 4 GiB is out of reach of a part: a 32-bit size is enough.
  w.U32(static_cast<std::uint32_t>(mdatSize));
  w.Text("mdat");
  // Offsets count from the start of the moof. With a 200-byte moof and 5000 video bytes, video
  // starts at 208 and audio at 5208.
  if (videoOffset) bigEndian::PutUint32(&bytes[videoOffset], static_cast<std::uint32_t>(moofSize + 8));
  if (audioOffset) bigEndian::PutUint32(&bytes[audioOffset], static_cast<std::uint32_t>(moofSize + 8 + videoBytes));
  // Taken after the last append, since growing the vector could move its storage and leave this
  // buffer dangling.
  bufs.emplace_back(bytes.data(), bytes.size());
  // All video comes before all audio, the order on which the patched offsets are based.
  for (const Sample& s : video.Samples) bufs.emplace_back(s.Data.data(), s.Data.size());
  for (const Sample& s : audio.Samples) bufs.emplace_back(s.Data.data(), s.Data.size());
}

}  // namespace halvec::fmp4
