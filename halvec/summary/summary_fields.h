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
  Fields<R>::all;
};

// The shapes of List and Map members; Element is the record type they hold.
template <typename M>
struct Shape {
  static constexpr bool list = false, map = false;
};
template <typename E>
struct Shape<std::optional<std::vector<E>>> {
  static constexpr bool list = true, map = false;
  using Element = E;
};
template <typename E>
struct Shape<std::optional<std::map<std::string, E>>> {
  static constexpr bool list = false, map = true;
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
      return Shape<M>::list;
    case Kind::Map:
      return Shape<M>::map;  // its records may be the very record being described
  }
  return false;
}

template <Kind K, typename R, typename M>
struct Field {
  static constexpr Kind kind = K;
  using Member = M;
  const char* name;
  M R::*member;
};

template <Kind K, typename R, typename M>
constexpr Field<K, R, M> field(const char* name, M R::*member) {
  static_assert(Fits<K, M>(), "the member cannot hold a value of this kind");
  return {name, member};
}

// Calls fn(field) for each field of R, in order.
template <typename R, typename Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, Fields<R>::all);
}

template <>
struct Fields<SubscriberInfo> {
  using R = SubscriberInfo;
  static constexpr auto all = std::tuple{
      field<Kind::String>("ID", &R::ID),
      field<Kind::Int>("TotalDrop", &R::TotalDrop),
      field<Kind::Int>("TotalPacket", &R::TotalPacket),
      field<Kind::String>("Type", &R::Type),
      field<Kind::Int>("BufferLength", &R::BufferLength),
      field<Kind::Time>("SubscribeTime", &R::SubscribeTime),
      // Added last, as ByteCount of the tracks.
      field<Kind::UInt>("TotalBytes", &R::TotalBytes),
  };
};

template <>
struct Fields<SPSInfo> {
  using R = SPSInfo;
  static constexpr auto all = std::tuple{
      field<Kind::UInt>("ProfileIdc", &R::ProfileIdc), field<Kind::UInt>("LevelIdc", &R::LevelIdc),
      field<Kind::UInt>("MbWidth", &R::MbWidth),       field<Kind::UInt>("MbHeight", &R::MbHeight),
      field<Kind::UInt>("CropLeft", &R::CropLeft),     field<Kind::UInt>("CropRight", &R::CropRight),
      field<Kind::UInt>("CropTop", &R::CropTop),       field<Kind::UInt>("CropBottom", &R::CropBottom),
      field<Kind::UInt>("Width", &R::Width),           field<Kind::UInt>("Height", &R::Height),
  };
};

template <>
struct Fields<VideoInfo> {
  using R = VideoInfo;
  static constexpr auto all = std::tuple{
      field<Kind::Int>("PacketCount", &R::PacketCount),
      field<Kind::UInt>("CodecID", &R::CodecID),
      field<Kind::Record>("SPSInfo", &R::SPSInfo),
      // Added last: a reader that knows only the fields above reads on unchanged.
      field<Kind::UInt>("ByteCount", &R::ByteCount),
      field<Kind::String>("Codec", &R::Codec),
  };
};

template <>
struct Fields<AudioInfo> {
  using R = AudioInfo;
  static constexpr auto all = std::tuple{
      field<Kind::Int>("PacketCount", &R::PacketCount), field<Kind::UInt>("SoundFormat", &R::SoundFormat),
      field<Kind::UInt>("SoundRate", &R::SoundRate),    field<Kind::UInt>("SoundSize", &R::SoundSize),
      field<Kind::UInt>("SoundType", &R::SoundType),    field<Kind::UInt>("ByteCount", &R::ByteCount),
      field<Kind::String>("Codec", &R::Codec),
  };
};

template <>
struct Fields<RoomInfo> {
  using R = RoomInfo;
  static constexpr auto all = std::tuple{
      field<Kind::String>("StreamPath", &R::StreamPath),       field<Kind::Time>("StartTime", &R::StartTime),
      field<Kind::List>("SubscriberInfo", &R::SubscriberInfo), field<Kind::String>("Type", &R::Type),
      field<Kind::Record>("VideoInfo", &R::VideoInfo),         field<Kind::Record>("AudioInfo", &R::AudioInfo),
  };
};

template <>
struct Fields<NetWorkInfo> {
  using R = NetWorkInfo;
  static constexpr auto all = std::tuple{
      field<Kind::String>("Name", &R::Name),         field<Kind::UInt>("Receive", &R::Receive),
      field<Kind::UInt>("Sent", &R::Sent),           field<Kind::UInt>("ReceiveSpeed", &R::ReceiveSpeed),
      field<Kind::UInt>("SentSpeed", &R::SentSpeed),
  };
};

template <>
struct Fields<ProcessInfo> {
  using R = ProcessInfo;
  static constexpr auto all = std::tuple{
      field<Kind::Float>("CPUUsage", &R::CPUUsage),
      field<Kind::UInt>("Memory", &R::Memory),
      field<Kind::Float>("MemoryUsage", &R::MemoryUsage),
  };
};

template <>
struct Fields<MemoryInfo> {
  using R = MemoryInfo;
  static constexpr auto all = std::tuple{
      field<Kind::UInt>("Total", &R::Total),
      field<Kind::UInt>("Free", &R::Free),
      field<Kind::UInt>("Used", &R::Used),
      field<Kind::Float>("Usage", &R::Usage),
  };
};

template <>
struct Fields<HardDiskInfo> {
  using R = HardDiskInfo;
  static constexpr auto all = std::tuple{
      field<Kind::UInt>("Total", &R::Total),
      field<Kind::UInt>("Free", &R::Free),
      field<Kind::UInt>("Used", &R::Used),
      field<Kind::Float>("Usage", &R::Usage),
  };
};

template <>
struct Fields<ServerSummary> {
  using R = ServerSummary;
  static constexpr auto all = std::tuple{
      field<Kind::String>("Address", &R::Address),
      field<Kind::Record>("Memory", &R::Memory),
      field<Kind::Float>("CPUUsage", &R::CPUUsage),
      field<Kind::Record>("HardDisk", &R::HardDisk),
      field<Kind::List>("NetWork", &R::NetWork),
      field<Kind::List>("Rooms", &R::Rooms),
      field<Kind::Map>("Children", &R::Children),
      // Added last: a reader that knows only the fields above reads on unchanged.
      field<Kind::Record>("Process", &R::Process),
  };
};

}  // namespace halvec::summary
