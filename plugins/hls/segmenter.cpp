/*
 * Turns one stream's tagged packets into segments and parts, and writes the playlists that name
 * them. Push sorts each packet by its tag header, keeps the first usable configuration of a track,
 * and queues media in pending_. The first acceptable frame goes through start, which fixes the
 * tracks and opens a segment; from then on closePart empties the queue into a new part of the open
 * segment, the last in segments_. Lookups and playlists read that deque and the totals Push keeps.
 * Configurations have to come before the media they describe, since frames without one are
 * dropped.
 */
#include "plugins/hls/segmenter.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ctime>

#include "halvec/avformat/codec.h"
#include "halvec/avformat/picture_size.h"
#include "halvec/avformat/sps.h"
#include "halvec/avformat/tag_header.h"
#include "halvec/util/big_little_endian.h"

namespace halvec::hls {

namespace {

constexpr std::uint8_t kCodecAVC = 7;
constexpr std::uint8_t kSoundAAC = 10;
// A stream said to carry video that shows only audio this long is taken as
// audio-only.
constexpr std::int64_t kWaitForVideoMs = 3000;
// And one said to carry audio that shows none this long, as video-only.
constexpr std::int64_t kWaitForAudioMs = 3000;

// UTC with milliseconds: gmtime_r takes whole seconds, so the remainder is printed apart.
// 1800000001000 ms gives 2027-01-15T08:00:01.000Z.
std::string programDate(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// Integer arithmetic with a padded remainder: 1040 ms gives 1.040, where an unpadded one would
// read 1.40.
std::string seconds(std::int64_t ms) { return fmt::format("{}.{:03}", ms / 1000, ms % 1000); }

}  // namespace

Segmenter::Segmenter(SegmenterConfig c) : cfg_(c) {
  // Folds the high half of the clock count into the low 32 bits, which gives the eight hex digits
  // that begin the media file names.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  epoch_ = fmt::format("{:08x}", static_cast<std::uint32_t>(now ^ (now >> 32)));
}

// Extends 32-bit timestamps to 64 bits. After 4294967290, a ts of 10 lies more than 2^31 behind,
// so the base grows by 2^32 and the result is 4294967306, 16 ms later. A small step back, such as
// 1000 to 990, leaves the base alone.
std::int64_t Segmenter::unwrap(std::uint32_t ts) {
  // The subscriber's timeline only grows; past 2^32 ms it wraps.
  if (anyTs_ && ts < lastTs_ && lastTs_ - ts > 0x80000000u) tsBase_ += std::int64_t{1} << 32;
  anyTs_ = true;
  lastTs_ = ts;
  return tsBase_ + ts;
}

// The packet that finishes a part is not in it: the cut comes first, then the packet is queued as
// the start of the next part.
bool Segmenter::Push(const SendPacket& sp, std::chrono::system_clock::time_point now) {
  const AVPacket& pk = *sp.Packet;
  const std::span<const std::uint8_t> body = pk.Payload.Span();
  Pending f{PacketRef::Share(sp.Packet), pk.Type == 9, 0, 0, false, {}};
  // In an enhanced tag (top bit set) the low nibble is no codec id and could equal 7 by chance, so
  // both are tested.
  if (f.Video && (body.empty() || (body[0] & 0x0F) != kCodecAVC || (body[0] & 0x80))) {
    // HEVC (enhanced, or classic codec id 12) and AV1 go into the fMP4
    // variants, which name them in hvc1 and av01 sample entries; MPEG-TS here
    // carries AVC only. Multitrack bodies are not split into tracks.
    if (cfg_.Kind == Variant::MPEGTS) return false;
    VideoTagHeader h;
    if (ParseVideoTagHeader(body, h) || h.Multitrack) return false;
    const fmp4::VideoCodec codec = h.FourCC == kFourCCHEVC  ? fmp4::VideoCodec::HEVC
                                   : h.FourCC == kFourCCAV1 ? fmp4::VideoCodec::AV1
                                                            : fmp4::VideoCodec::AVC;
    // AVC is also the fallback of the choice above, so a FourCC that is neither HEVC nor AV1 ends
    // here too.
    if (codec == fmp4::VideoCodec::AVC) return false;
    const std::span<const std::uint8_t> data = body.subspan(h.DataOffset, h.DataSize);
    if (h.IsSequenceStart()) {
      if (!started_ && !avcConfig_) {
        auto [size, err] =
            codec == fmp4::VideoCodec::HEVC ? ParseHEVCDecoderConfiguration(data) : ParseAV1DecoderConfiguration(data);
        if (err && err != ErrEOF) return false;  // an av1C without its OBUs still names the codec
        // HEVC gets no such allowance: even ErrEOF refuses its configuration.
        if (codec == fmp4::VideoCodec::HEVC && err) return false;
        // AVCConfig is a view into this packet's payload, so avcConfig_ has to hold the packet for
        // as long as video_ is used.
        avcConfig_ = std::move(f.Packet);
        video_.AVCConfig = data;
        video_.Codec = codec;
        video_.Width = static_cast<std::uint16_t>(size.Width), video_.Height = static_cast<std::uint16_t>(size.Height);
      }
      return false;
    }
    // A frame of another codec would land in a track whose init segment describes something else.
    if (!avcConfig_ || video_.Codec != codec) return false;
    if (h.PacketType != VideoPacketType::CodedFrames && h.PacketType != VideoPacketType::CodedFramesX) return false;
    f.Cts = h.CompositionTime;
    f.Key = h.IsKeyFrame();
    f.Data = data;
  } else if (f.Video) {
    // Five bytes precede the data: frame type and codec, packet type (0 configuration, 1
    // pictures), and a 24-bit composition offset.
    if (body.size() < 5) return false;
    if (body[1] == 0) {
      // The first configuration names the track; a later change of it would
      // need a new init segment, which players of one playlist do not expect.
      if (!started_ && !avcConfig_) {
        AVCDecoderConfigurationRecord rec;
        if (rec.Unmarshal(body.subspan(5)).second) return false;
        avcConfig_ = std::move(f.Packet);
        video_.AVCConfig = body.subspan(5);
        // The configuration is already kept here, so an SPS that cannot be parsed costs only the
        // picture size.
        auto [sps, err] = ParseSPS(rec.SequenceParameterSetNALUnit);
        if (!err)
          video_.Width = static_cast<std::uint16_t>(sps.Width), video_.Height = static_cast<std::uint16_t>(sps.Height);
      }
      return false;
    }
    if (body[1] != 1) return false;
    // Shifting up puts the offset's sign bit at bit 31, and the signed shift back spreads it:
    // 0xFFFFD8 becomes -40.
    f.Cts = static_cast<std::int32_t>(bigEndian::Uint24(body.data() + 2) << 8) >> 8;  // signed 24 bits
    f.Key = pk.IsKeyFrame();
    f.Data = body.subspan(5);
  } else if (!body.empty() && (body[0] >> 4) == kSoundFormatExHeader) {
    if (!pushOpus(body, f)) return false;
  } else {
    if (body.size() < 2 || (body[0] >> 4) != kSoundAAC) return false;
    if (body[1] == 0) {
      // The packet is kept only if its configuration parses, so a later good one can still name
      // the track.
      if (!started_ && !aacConfig_ && !fmp4::ParseAudioSpecificConfig(body.subspan(2), audio_)) {
        aacConfig_ = std::move(f.Packet);
      }
      return false;
    }
    // With no configuration yet the frame passes here, but start refuses it, or the hasAudio_ test
    // does once the stream has started.
    if (aacConfig_ && audio_.Codec != fmp4::AudioCodec::AAC) return false;
    // Any audio frame can begin a segment, which lets a stream of audio alone be cut at each of
    // them.
    f.Key = true;
    f.Data = StripADTS(body.subspan(2));
  }
  if (f.Data.empty()) return false;
  f.Dts = unwrap(sp.Timestamp);
  if (!started_ && !start(f, now)) return false;
  // The tracks were fixed at the start; a frame of one left out then has no place in the output.
  if (f.Video ? !hasVideo_ : !hasAudio_) return false;

  bool finished = false;
  if (f.Video == hasVideo_) {  // the track that drives the cuts: video, or audio alone
    Segment& seg = segments_.back();
    // A cut needs a driving frame in the queue, so no part is closed without one.
    const bool anyDrive =
        std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.Video == f.Video; });
    // Segments end at the first key frame at or past the configured length. With 1000 ms and key
    // frames every 2400 ms, each lasts 2400 ms.
    if (anyDrive && f.Key && f.Dts - seg.StartMs >= cfg_.SegmentMs) {
      // This has to precede the new segment: closePart writes to segments_.back() and takes its
      // number from partIndex_, which is reset below.
      closePart(f.Dts, f.Dts, f.Dts);
      seg.Complete = true;
      seg.DurationMs = f.Dts - seg.StartMs;
      maxSegmentMs_ = std::max(maxSegmentMs_, seg.DurationMs);
      // Set once, after maxSegmentMs_ has taken in this segment, so that a long first one counts.
      if (targetSeconds_ == 0) targetSeconds_ = LongestSegmentSeconds();
      // Compares byte rates by cross-multiplying, without rounding: 300000 bytes in 1000 ms beat
      // 500000 in 2000 ms, as 600 million exceeds 500 million.
      if (seg.DurationMs > 0 &&
          seg.Size * maxSegmentBytesMs_ > maxSegmentBytes_ * static_cast<std::size_t>(seg.DurationMs)) {
        maxSegmentBytes_ = seg.Size, maxSegmentBytesMs_ = seg.DurationMs;
      }
      Segment next;
      next.Msn = nextMsn_++;
      next.StartMs = f.Dts;
      next.ProgramDate = now;
      segments_.push_back(std::move(next));
      partIndex_ = 0;
      // The open segment does not count towards the window: a SegmentCount of 3 leaves up to four
      // in the deque. Parts already handed out outlive the removal through their shared pointers.
      std::size_t complete = segments_.size() - 1;
      while (complete > cfg_.SegmentCount) segments_.pop_front(), --complete;
      finished = true;
    } else if (anyDrive && f.Dts - partStart_ + driveInterval_ > cfg_.PartMs) {
      // Cut where this frame would carry the part past its target.
      closePart(f.Dts, f.Dts, f.Dts);
      // With a 200 ms target and 40 ms frames, a part begun at 40 still takes the frame at 200
      // (160 + 40) and closes before the one at 240 (200 + 40).
      finished = true;
    }
    // The queue is empty here just after a start or a cut, when this frame opens the part, so its
    // key flag decides for the whole part.
    if (pending_.empty()) partIndependent_ = f.Key;
    if (lastDrive_ != 0 || f.Dts != 0) {
      const std::int64_t step = f.Dts - lastDrive_;
      // The smaller of two steps keeps one long gap between frames from closing the next part
      // early.
      driveInterval_ = driveInterval_ == 0 ? step : std::min(step, lastStep_);
      lastStep_ = step;
    }
    lastDrive_ = f.Dts;
  }
  if (!f.Video) {
    // Remembered for closePart, which needs a length for the last audio frame before its successor
    // is known.
    if (lastAudio_ >= 0 && f.Dts > lastAudio_) audioInterval_ = f.Dts - lastAudio_;
    lastAudio_ = f.Dts;
  }
  pending_.push_back(std::move(f));
  return finished;
}

// True only when f now holds an Opus packet for Push to queue; a header is consumed here and gives
// false.
bool Segmenter::pushOpus(std::span<const std::uint8_t> body, Pending& f) {
  AudioTagHeader h;
  if (ParseAudioTagHeader(body, h) || h.Multitrack || h.FourCC != kFourCCOpus) return false;
  if (cfg_.Kind == Variant::MPEGTS) {
    // Opus in MPEG-TS is a mapping of its own (a control header on every
    // packet) that this muxer does not write: the MPEG-TS variant plays such a
    // stream without its sound, and does not wait for the sound to start.
    if (h.IsSequenceStart()) audioLeftOut_ = true;
    return false;
  }
  const std::span<const std::uint8_t> data = body.subspan(h.DataOffset, h.DataSize);
  if (h.IsSequenceStart()) {
    // Opus shares aacConfig_ with AAC, so the first configuration of either takes the audio track,
    // and audio_.Codec tells which it was.
    if (!started_ && !aacConfig_ && !fmp4::ParseOpusConfig(data, audio_)) aacConfig_ = std::move(f.Packet);
    return false;
  }
  if (h.PacketType != AudioPacketType::CodedFrames || !aacConfig_ || audio_.Codec != fmp4::AudioCodec::Opus)
    return false;
  f.Key = true;
  f.Data = data;
  return true;
}

// Decides whether the stream can begin at this frame; on false, Push drops the frame. What is set
// here, hasVideo_ and hasAudio_, holds for the segmenter's life.
bool Segmenter::start(const Pending& first, std::chrono::system_clock::time_point now) {
  if (first.Video) {
    if (!avcConfig_ || !first.Key) return false;
    // A publisher may send its audio configuration after the first picture:
    // a stream that may carry audio waits a while for it, so that the init
    // segment names both tracks.
    if (!aacConfig_ && cfg_.ExpectAudio && !audioLeftOut_) {
      // Counted from the first key frame that could have started the stream. With key frames each
      // second from 0 and no audio, those at 0, 1000 and 2000 are refused and the one at 3000
      // starts it.
      if (waitVideoFrom_ < 0) waitVideoFrom_ = first.Dts;
      if (first.Dts - waitVideoFrom_ < kWaitForAudioMs) return false;
    }
  } else {
    if (!aacConfig_) return false;
    // Audio before the first picture of a stream with video is left out.
    if (cfg_.ExpectVideo || avcConfig_) {
      if (waitAudioFrom_ < 0) waitAudioFrom_ = first.Dts;
      // Once a video configuration is there, audio cannot start the stream however long it waits;
      // a key frame has to.
      if (first.Dts - waitAudioFrom_ < kWaitForVideoMs || avcConfig_) return false;
    }
  }
  hasVideo_ = first.Video;
  hasAudio_ = static_cast<bool>(aacConfig_);
  if (cfg_.Kind == Variant::MPEGTS) {
    ts_.emplace(hasVideo_ ? video_.AVCConfig : std::span<const std::uint8_t>(),
                hasAudio_ ? audio_.SpecificConfig : std::span<const std::uint8_t>());
  } else if (fmp4::InitSegment(hasVideo_ ? &video_ : nullptr, hasAudio_ ? &audio_ : nullptr, init_)) {
    return false;
  }
  // Reached only with the muxer or init segment in place; after a failure above, a later frame
  // tries again.
  started_ = true;
  Segment seg;
  seg.Msn = nextMsn_++;
  seg.StartMs = first.Dts;
  seg.ProgramDate = now;
  segments_.push_back(std::move(seg));
  partStart_ = first.Dts;
  partIndex_ = 0;
  return true;
}

// Moves the whole queue, audio included, into a part of the open segment. The frame that caused
// the cut is not queued yet, and its decode time is endMs, so the next part begins where this one
// ends.
void Segmenter::closePart(std::int64_t endMs, std::int64_t videoEnd, std::int64_t audioEnd) {
  Segment& seg = segments_.back();
  auto part = std::make_shared<Part>();
  part->Msn = seg.Msn;
  part->Index = partIndex_++;
  part->StartMs = partStart_;
  part->DurationMs = endMs - partStart_;
  part->Independent = partIndependent_;
  // Audio frames do not end where pictures do: one at 184 ms with a 23 ms interval ends at 207,
  // though the part may end at 200. The fixed 23 serves until two frames have given an interval.
  if (hasVideo_ && lastAudio_ >= 0) {
    // Audio's last frame lasts as long as the one before it.
    audioEnd = lastAudio_ + (audioInterval_ > 0 ? audioInterval_ : 23);
  }
  // Must run before the queue is emptied, as it reads the times and data there. The packets then
  // move into the part, because Bufs may point into their payloads.
  layOut(*part, part->Index == 0, videoEnd, audioEnd);
  for (auto& p : pending_) part->Packets.push_back(std::move(p.Packet));
  pending_.clear();
  for (const auto& b : part->Bufs) part->Size += b.size();
  seg.Size += part->Size;
  maxPartMs_ = std::max(maxPartMs_, part->DurationMs);
  seg.Parts.push_back(std::move(part));
  partStart_ = endMs;
  partIndependent_ = false;
}

// MPEG-TS takes the frames as one list in arrival order, while fMP4 needs them split by track.
// Samples carry decode times but no durations, so each track's end is passed along.
void Segmenter::layOut(Part& part, bool firstOfSegment, std::int64_t videoEnd, std::int64_t audioEnd) {
  if (ts_) {
    std::vector<mpegts::Frame> frames;
    frames.reserve(pending_.size());
    for (const Pending& p : pending_) frames.push_back({p.Video, p.Dts, p.Cts, p.Key, p.Data});
    ts_->Write(firstOfSegment, frames, part.Bytes, part.Bufs);
    return;
  }
  std::vector<fmp4::Sample> video, audio;
  for (const Pending& p : pending_) (p.Video ? video : audio).push_back({p.Dts, p.Cts, p.Key, p.Data});
  // The sequence number grows with every part and does not restart at a new segment.
  fmp4::Fragment(fragmentSeq_++, {video, videoEnd, fmp4::kVideoTimescale}, {audio, audioEnd, audio_.SampleRate},
                 part.Bytes, part.Bufs);
}

// Parts of the open segment are found too, as soon as they are closed; null stands for both not
// yet and no longer there.
std::shared_ptr<const Part> Segmenter::FindPart(std::uint64_t msn, std::uint32_t index) const {
  for (const Segment& s : segments_) {
    if (s.Msn == msn) return index < s.Parts.size() ? s.Parts[index] : nullptr;
  }
  return nullptr;
}

std::vector<std::shared_ptr<const Part>> Segmenter::FindSegment(std::uint64_t msn) const {
  for (const Segment& s : segments_) {
    if (s.Msn == msn && s.Complete) return s.Parts;
  }
  return {};
}

// With segment 4 open and holding one part, (4, 0) is there, while (4, 1) and 4 without an index
// are not. Anything under segment 3 counts as there, whatever the index, so a true result does not
// promise that FindPart succeeds.
bool Segmenter::Has(std::uint64_t msn, std::optional<std::uint32_t> index) const {
  if (segments_.empty()) return false;
  const Segment& open = segments_.back();
  if (msn < open.Msn) return true;  // finished (or gone from the window)
  if (msn > open.Msn) return false;
  return index && *index < open.Parts.size();
}

std::pair<std::uint64_t, std::uint32_t> Segmenter::NextPart() const {
  // Also the name the first part will get, since numbering starts at 0.
  if (segments_.empty()) return {0, 0};
  return {segments_.back().Msn, static_cast<std::uint32_t>(segments_.back().Parts.size())};
}

bool Segmenter::TooFarAhead(std::uint64_t msn, std::optional<std::uint32_t> index) const {
  const auto [openMsn, nextIndex] = NextPart();
  if (msn > openMsn + 1) return true;
  // Parts further ahead than a segment can hold are not worth waiting for.
  const std::uint64_t perSegment = static_cast<std::uint64_t>(std::max<std::int64_t>(
                                       1, (std::max(maxSegmentMs_, cfg_.SegmentMs) + cfg_.PartMs - 1) / cfg_.PartMs)) +
                                   1;
  // For 1000 ms segments and 200 ms parts, perSegment is 5 + 1 = 6. If the next part is (4, 1),
  // then (4, 7) may wait and (4, 8) may not; in segment 5 the last index allowed is 6. PartMs is
  // the divisor and must be above zero.
  if (index && msn == openMsn && *index > nextIndex + perSegment) return true;
  if (index && msn == openMsn + 1 && *index > perSegment) return true;
  return false;
}

std::int64_t Segmenter::TargetDurationSeconds() const {
  // A later GOP longer than this makes a segment longer than the target: a
  // lesser fault, for players, than a target that changes.
  return targetSeconds_ ? targetSeconds_ : LongestSegmentSeconds();
}

// Rounds up, never below the configured length: 1000 ms gives 1, 2400 ms gives 3.
std::int64_t Segmenter::LongestSegmentSeconds() const { return (std::max(maxSegmentMs_, cfg_.SegmentMs) + 999) / 1000; }

std::string Segmenter::SegmentName(std::uint64_t msn) const {
  return fmt::format("{}-{}{}", epoch_, msn, MediaExtension());
}
std::string Segmenter::PartName(std::uint64_t msn, std::uint32_t index) const {
  return fmt::format("{}-{}.{}{}", epoch_, msn, index, MediaExtension());
}
std::string Segmenter::InitName() const { return fmt::format("{}-init.mp4", epoch_); }

// A relative URI does not inherit the playlist's query, so the query is added to each one written
// here.
std::string Segmenter::MediaPlaylist(const std::string& query) const {
  const bool ll = cfg_.Kind == Variant::LowLatency;
  const std::int64_t target = TargetDurationSeconds();
  std::string out = "#EXTM3U\n";
  fmt::format_to(std::back_inserter(out), "#EXT-X-VERSION:{}\n", ll ? 9 : cfg_.Kind == Variant::FMP4 ? 7 : 3);
  fmt::format_to(std::back_inserter(out), "#EXT-X-TARGETDURATION:{}\n", target);
  if (ll) {
    fmt::format_to(std::back_inserter(out), "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK={}\n",
                   seconds(3 * cfg_.PartMs));
    fmt::format_to(std::back_inserter(out), "#EXT-X-PART-INF:PART-TARGET={}\n", seconds(cfg_.PartMs));
  }
  const std::uint64_t first = segments_.empty() ? 0 : segments_.front().Msn;
  fmt::format_to(std::back_inserter(out), "#EXT-X-MEDIA-SEQUENCE:{}\n#EXT-X-INDEPENDENT-SEGMENTS\n", first);
  if (cfg_.Kind != Variant::MPEGTS)
    fmt::format_to(std::back_inserter(out), "#EXT-X-MAP:URI=\"{}{}\"\n", InitName(), query);
  // Parts are listed for the last three target durations only, as players need.
  const std::int64_t liveEdge = segments_.empty() ? 0 : segments_.back().StartMs;
  // Plain variants stop before the open segment. Low latency lists its finished parts, then stops
  // short of EXTINF, whose duration is not known yet.
  for (const Segment& s : segments_) {
    if (!s.Complete && !ll) break;
    fmt::format_to(std::back_inserter(out), "#EXT-X-PROGRAM-DATE-TIME:{}\n", programDate(s.ProgramDate));
    // With a 1 s target and the open segment starting at 4000, segments that start at 1000 or
    // later still list their parts.
    if (ll && (!s.Complete || liveEdge - s.StartMs <= 3 * target * 1000)) {
      for (const auto& p : s.Parts) {
        fmt::format_to(std::back_inserter(out), "#EXT-X-PART:DURATION={},URI=\"{}{}\"{}\n", seconds(p->DurationMs),
                       PartName(p->Msn, p->Index), query, p->Independent ? ",INDEPENDENT=YES" : "");
      }
    }
    if (!s.Complete) break;
    fmt::format_to(std::back_inserter(out), "#EXTINF:{},\n{}{}\n", seconds(s.DurationMs), SegmentName(s.Msn), query);
  }
  if (ll && !segments_.empty()) {
    // Whether the next cut ends a part or the segment, closePart gives the waiting frames exactly
    // this msn and index, so the hinted name holds.
    const auto [msn, index] = NextPart();
    fmt::format_to(std::back_inserter(out), "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"{}{}\"\n", PartName(msn, index),
                   query);
  }
  return out;
}

std::string Segmenter::MultivariantPlaylist(const std::string& query) const {
  std::vector<std::string> codecs;
  if (hasVideo_) codecs.push_back(fmp4::VideoCodecName(video_));
  if (hasAudio_) codecs.push_back(fmp4::AudioCodecName(audio_));
  // The peak rate of a whole segment so far, or of the first parts.
  std::size_t bytes = maxSegmentBytes_;
  std::int64_t ms = maxSegmentBytesMs_;
  // Before a segment is whole, the rate comes from its closed parts: partStart_ is where the last
  // of them ended. With none, the size is 0 and the result is raised to 1 below.
  if (bytes == 0 && !segments_.empty()) {
    bytes = segments_.back().Size;
    ms = segments_.back().Parts.empty() ? 1 : partStart_ - segments_.back().StartMs;
  }
  // Bytes per millisecond to bits per second: 250000 bytes in 1000 ms give 2000000.
  const std::uint64_t bandwidth =
      std::max<std::uint64_t>(1, bytes * 8 * 1000 / static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 1)));
  std::string out = "#EXTM3U\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  fmt::format_to(std::back_inserter(out), "#EXT-X-STREAM-INF:BANDWIDTH={},CODECS=\"{}\"", bandwidth,
                 fmt::join(codecs, ","));
  // RESOLUTION is left out when either side is zero, as the size may not have been readable.
  if (hasVideo_ && video_.Width && video_.Height) {
    fmt::format_to(std::back_inserter(out), ",RESOLUTION={}x{}", video_.Width, video_.Height);
  }
  fmt::format_to(std::back_inserter(out), "\nmedia.m3u8{}\n", query);
  return out;
}

}  // namespace halvec::hls
