#pragma once
// HLS playback: every stream path on the plugin's listener is served as a
// multivariant playlist at <stream path>/index.m3u8, its media playlist and
// the segments and parts that a segmenter per room cuts as it subscribes.
// Low-latency HLS (parts, blocking playlist reload, preload hints) by default;
// plain fragmented MP4 or MPEG-TS segments on request.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvec/config.h"
#include "halvec/net/http.h"
#include "plugins/hls/segmenter.h"

namespace halvec::hls {

// No error when variant names one of the variants (empty: the default).
Error CheckVariant(const std::string& variant);

// The plugin's settings. Durations are milliseconds.
struct HLSConfig {
  std::string ListenAddr;
  std::string Variant;  // "lowLatency" (default), "fmp4" or "mpegts"
  std::int64_t SegmentDuration = 0;
  std::int64_t PartDuration = 0;
  std::int64_t SegmentCount = 0;
  net::TlsSettings Tls;
  std::vector<SettingField> Fields() {
    // 0 (or absent) takes the variant's default.
    return {{"ListenAddr", &ListenAddr, [this] { return NeedListenAddr(ListenAddr); }},
            {"Variant", &Variant, [this] { return CheckVariant(Variant); }},
            {"SegmentDuration", &SegmentDuration,
             [this] { return MillisecondsUpTo(SegmentDuration, kMaxHlsDuration.count()); }},
            {"PartDuration", &PartDuration, [this] { return MillisecondsUpTo(PartDuration, kMaxHlsDuration.count()); }},
            {"SegmentCount", &SegmentCount, [this] { return CountUpTo(SegmentCount, kMaxHlsSegmentCount); }},
            CertFileField(Tls),
            KeyFileField(Tls)};
  }
};

// The segmenter settings the plugin's settings give, defaults filled in;
// none for an unknown variant.
std::optional<SegmenterConfig> SegmenterConfigOf(const HLSConfig& c);

// What a request target names: the stream path and the file within it.
struct Target {
  std::string StreamPath;
  std::string File;
};
// The path before the query, split at its last "/"; none without a stream path.
std::optional<Target> ParseTarget(std::string_view path);

// A file name of a segmenter's media: "<epoch>-<msn>.m4s" (a segment),
// "<epoch>-<msn>.<part>.m4s" (a part), ".ts" alike, "<epoch>-init.mp4".
struct MediaName {
  std::string Epoch;
  bool Init = false;
  std::uint64_t Msn = 0;
  std::optional<std::uint32_t> Part;
  std::string Extension;
};
std::optional<MediaName> ParseMediaName(std::string_view file);

// Serves one request; the settings are the plugin's (set before).
boost::asio::awaitable<void> HLSHandler(http::Response& w, http::Request& r);

// Uses these settings (tests; the plugin sets its own before it listens).
void Configure(const SegmenterConfig& c);

// Streams being segmented now, and HLS viewers of one stream (client
// addresses that fetched within the last three target durations).
std::size_t ActiveStreams();
std::size_t Viewers(const std::string& streamPath);
// Requests served since the start.
std::uint64_t RequestCount();

}  // namespace halvec::hls
