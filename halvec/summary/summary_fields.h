#pragma once
// Each summary record's fields, described once: the JSON name, in the order
// the fields are written, the member that holds it and its kind. The JSON
// writer and the JSON reader both walk these tables, so that what one writes
// the other reads.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "halvec/summary/summary_records.h"

namespace halvec::summary {

enum class Kind {
  String,  // std::string
  Int,     // std::int64_t
  UInt,    // an unsigned integer; the reader refuses a value wider than the member
  Float,   // double
  Time,    // a time point, as RFC 3339 text
  Record,  // a described record, always present
  List,    // an optional list of described records, null when absent
  Map,     // an optional map of described records by name, null when absent
};

// Specialised below for every record: `all` is a tuple of its Fields.
template <typename R>
struct Fields;

template <typename R>
concept Described = requires {
  Fields<R>::kAll;
};

// The shapes of List and Map members; Element is the record type they hold.
template <typename M>
struct Shape {
  static constexpr bool kList = false, kMap = false;
};
template <typename E>
struct Shape<std::optional<std::vector<E>>> {
  static constexpr bool kList = true, kMap = false;
  using Element = E;
};
template <typename E>
struct Shape<std::optional<std::map<std::string, E>>> {
  static constexpr bool kList = false, kMap = true;
  using Element = E;
};
template <typename M>
using Element = typename Shape<M>::Element;

// Whether a member of type M can hold a value of kind K.
template <Kind K, typename M>
constexpr bool Fits() {
  switch (K) {
    case Kind::String:
      return std::same_as<M, std::string>;
    case Kind::Int:
      return std::same_as<M, std::int64_t>;
    case Kind::UInt:
      return std::unsigned_integral<M> && !std::same_as<M, bool>;
    case Kind::Float:
      return std::same_as<M, double>;
    case Kind::Time:
      return std::same_as<M, std::chrono::system_clock::time_point>;
    case Kind::Record:
      return Described<M>;
    case Kind::List:
      return Shape<M>::kList;
    case Kind::Map:
      return Shape<M>::kMap;  // its records may be the very record being described
  }
  return false;
}

template <Kind K, typename R, typename M>
struct Field {
  static constexpr Kind kKind = K;
  using Member = M;
  const char* name;
  M R::*member;
};

template <Kind K, typename R, typename M>
constexpr Field<K, R, M> MakeField(const char* name, M R::*member) {
  static_assert(Fits<K, M>(), "the member cannot hold a value of this kind");
  return {name, member};
}

// Calls fn(field) for each field of R, in order.
template <typename R, typename Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, Fields<R>::kAll);
}

template <>
struct Fields<SubscriberInfo> {
  using R = SubscriberInfo;
  static constexpr auto kAll = std::tuple{
      MakeField<Kind::String>("ID", &R::ID),
      MakeField<Kind::Int>("TotalDrop", &R::TotalDrop),
      MakeField<Kind::Int>("TotalPacket", &R::TotalPacket),
      MakeField<Kind::String>("Type", &R::Type),
      MakeField<Kind::Int>("BufferLength", &R::BufferLength),
      MakeField<Kind::Time>("SubscribeTime", &R::SubscribeTime),
      // Added last, as ByteCount of the tracks.
      MakeField<Kind::UInt>("TotalBytes", &R::TotalBytes),
  };
};

template <>
struct Fields<SPSInfo> {
  using R = SPSInfo;
  static constexpr auto kAll = std::tuple{
      MakeField<Kind::UInt>("ProfileIdc", &R::ProfileIdc), MakeField<Kind::UInt>("LevelIdc", &R::LevelIdc),
      MakeField<Kind::UInt>("MbWidth", &R::MbWidth),       MakeField<Kind::UInt>("MbHeight", &R::MbHeight),
      MakeField<Kind::UInt>("CropLeft", &R::CropLeft),     MakeField<Kind::UInt>("CropRight", &R::CropRight),
      MakeField<Kind::UInt>("CropTop", &R::CropTop),       MakeField<Kind::UInt>("CropBottom", &R::CropBottom),
      MakeField<Kind::UInt>("Width", &R::Width),           MakeField<Kind::UInt>("Height", &R::Height),
  };
};

template <>
struct Fields<VideoInfo> {
  using R = VideoInfo;
  static constexpr auto kAll = std::tuple{
      MakeField<Kind::Int>("PacketCount", &R::PacketCount),
      MakeField<Kind::UInt>("CodecID", &R::CodecID),
      MakeField<Kind::Record>("SPSInfo", &R::SPSInfo),
      // Added last: a reader that knows only the fields above reads on unchanged.
      MakeField<Kind::UInt>("ByteCount", &R::ByteCount),
      MakeField<Kind::String>("Codec", &R::Codec),
  };
};

template <>
struct Fields<AudioInfo> {
  using R = AudioInfo;
  static constexpr auto kAll = std::tuple{
      MakeField<Kind::Int>("PacketCount", &R::PacketCount), MakeField<Kind::UInt>("SoundFormat", &R::SoundFormat),
      MakeField<Kind::UInt>("SoundRate", &R::SoundRate),    MakeField<Kind::UInt>("SoundSize", &R::SoundSize),
      MakeField<Kind::UInt>("SoundType", &R::SoundType),    MakeField<Kind::UInt>("ByteCount", &R::ByteCount),
      MakeField<Kind::String>("Codec", &R::Codec),
  };
};

template <>
struct Fields<RoomInfo> {
  using R = RoomInfo;
  static constexpr auto kAll = std::tuple{
      MakeField<Kind::String>("StreamPath", &R::StreamPath),       MakeField<Kind::Time>("StartTime", &R::StartTime),
      MakeField<Kind::List>("SubscriberInfo", &R::SubscriberInfo), MakeField<Kind::String>("Type", &R::Type),
      MakeField<Kind::Record>("VideoInfo", &R::VideoInfo),         MakeField<Kind::Record>("AudioInfo", &R::AudioInfo),
  };
};

template <>
struct Fields<NetWorkInfo> {
  using R = NetWorkInfo;
  static constexpr auto kAll = std::tuple{
      MakeField<Kind::String>("Name", &R::Name),         MakeField<Kind::UInt>("Receive", &R::Receive),
      MakeField<Kind::UInt>("Sent", &R::Sent),           MakeField<Kind::UInt>("ReceiveSpeed", &R::ReceiveSpeed),
      MakeField<Kind::UInt>("SentSpeed", &R::SentSpeed),
  };
};

template <>
struct Fields<ProcessInfo> {
  using R = ProcessInfo;
  static constexpr auto kAll = std::tuple{
      MakeField<Kind::Float>("CPUUsage", &R::CPUUsage),
      MakeField<Kind::UInt>("Memory", &R::Memory),
      MakeField<Kind::Float>("MemoryUsage", &R::MemoryUsage),
  };
};

template <>
struct Fields<MemoryInfo> {
  using R = MemoryInfo;
  static constexpr auto kAll = std::tuple{
      MakeField<Kind::UInt>("Total", &R::Total),
      MakeField<Kind::UInt>("Free", &R::Free),
      MakeField<Kind::UInt>("Used", &R::Used),
      MakeField<Kind::Float>("Usage", &R::Usage),
  };
};

template <>
struct Fields<HardDiskInfo> {
  using R = HardDiskInfo;
  static constexpr auto kAll = std::tuple{
      MakeField<Kind::UInt>("Total", &R::Total),
      MakeField<Kind::UInt>("Free", &R::Free),
      MakeField<Kind::UInt>("Used", &R::Used),
      MakeField<Kind::Float>("Usage", &R::Usage),
  };
};

template <>
struct Fields<ServerSummary> {
  using R = ServerSummary;
  static constexpr auto kAll = std::tuple{
      MakeField<Kind::String>("Address", &R::Address),
      MakeField<Kind::Record>("Memory", &R::Memory),
      MakeField<Kind::Float>("CPUUsage", &R::CPUUsage),
      MakeField<Kind::Record>("HardDisk", &R::HardDisk),
      MakeField<Kind::List>("NetWork", &R::NetWork),
      MakeField<Kind::List>("Rooms", &R::Rooms),
      MakeField<Kind::Map>("Children", &R::Children),
      // Added last: a reader that knows only the fields above reads on unchanged.
      MakeField<Kind::Record>("Process", &R::Process),
  };
};

}  // namespace halvec::summary
