#pragma once
// The bounds that keep one peer from taking the server's memory, descriptors
// or streams: every such limit is named here, so that they can be read, and
// changed, side by side.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace halvec {

// ---- streams ----

// A stream path (application and stream name, or the URL path of a player)
// is a room's key, a log line's text and a recording's file name: longer
// ones are refused wherever a room would be made for them.
inline constexpr std::size_t kMaxStreamPathBytes = 1024;
// Elements ("/"-separated) of a stream path, and so directories below the
// recording directory that one recording may make.
inline constexpr std::size_t kMaxStreamPathDepth = 16;

// Rooms that exist without ever having had a publisher (players waiting for
// one), in the whole process: a player that would make one more is refused.
// Each holds a room's state and its players' connections.
inline constexpr std::size_t kMaxWaitingRooms = 1000;

constexpr bool StreamPathWithinLimits(std::string_view path) {
  if (path.size() > kMaxStreamPathBytes) return false;
  std::size_t elements = 1;
  for (char c : path) elements += c == '/' ? 1 : 0;
  return elements <= kMaxStreamPathDepth;
}

// ---- HTTP (every listener: HDL, Vistrel, GateWay) ----

// A request head must arrive within this time of the connection, or of the
// last response on a kept-alive connection, else the connection is closed; a
// connection that sends nothing at all goes the same way. Streaming responses
// are not timed.
inline constexpr std::chrono::seconds kHttpHeadTimeout{10};
// A request body (up to 1 MiB) must arrive within this time of its head, or
// the connection is closed.
inline constexpr std::chrono::seconds kHttpBodyTimeout{10};
// Bytes that request bodies still arriving may hold, on every HTTP listener
// of the process together; a request that would pass it is answered 503.
inline constexpr std::size_t kMaxProcessHttpBodyBytes = 64u << 20;

// ---- TLS (every listener with CertFile and KeyFile) ----

// A TLS handshake must end within this time of the accept, else the
// connection is closed: a client that opens TLS and stalls holds a descriptor
// and the handshake's buffers.
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{10};
// Handshakes in progress on one listener, at most; a connection past it is
// closed at once. Stalled handshakes then hold a bounded share of memory and
// descriptors, and a steady player is never among them.
inline constexpr std::size_t kMaxTlsHandshakes = 512;

// ---- RTMP ----

// Bytes that partial messages of one publishing connection may hold at once. A
// message announces up to 16 MiB per chunk stream before any of it arrives;
// bodies grow as bytes come in, and past this bound the connection is closed.
inline constexpr std::size_t kMaxIncompleteBodyBytes = 8u << 20;
// The same bound for a connection that has not published: it sends commands,
// which are small, and must not make the server hold megabytes for a stranger.
inline constexpr std::size_t kMaxIncompleteBytesBeforePublish = 64u << 10;
// Chunk streams one RTMP connection may use (encoders use a handful; ids run
// to 65 599). Each one's state is kept for the connection's life and counts
// toward the two bounds above, as partial messages do.
inline constexpr std::size_t kMaxChunkStreams = 256;
// Bytes that partial messages of all connections of the process may hold at
// once; the connection whose message would pass it is closed.
inline constexpr std::size_t kMaxProcessIncompleteBytes = 256u << 20;
// Streams one RTMP connection may play or wait for at once; a play past it
// is answered NetStream.Play.Failed.
inline constexpr std::size_t kMaxPlaysPerConnection = 16;
// Stream ids of one RTMP connection's latest createStream answers that its
// commands may name; a command on any other message stream acts on the
// latest one.
inline constexpr std::size_t kMaxCreatedStreamsKept = 64;
// A client must finish the handshake and send its first message within this
// time, or it is closed: a peer that connects and then stalls or vanishes would
// otherwise hold its socket for ever.
inline constexpr std::chrono::seconds kConnectDeadline{10};
// A connected client that neither publishes nor plays for this long is closed,
// and so is a publisher that sends no media for this long (its room ends, and
// its players with it): an encoder that hung must not hold its stream name.
inline constexpr std::chrono::seconds kIdleTimeout{30};

// ---- HTTP callbacks (Hooks) ----

// Callbacks in flight at once; more wait in line for a slot, at most
// kMaxHookCallsWaiting of them, each until its time-out. A hook server that
// slows down then holds this many connections, not one per player, and the
// players beyond the line are refused at once (one line says so).
inline constexpr std::size_t kMaxHookCallsInFlight = 64;
inline constexpr std::size_t kMaxHookCallsWaiting = 4096;
// Players of one edge the origin decides at once (their signs and callbacks);
// past it the edge's link is read no further until one is decided.
inline constexpr std::size_t kMaxEdgeDecisions = 64;

// ---- settings ----

// The largest WriteInterval of a player plugin: a budget beyond a minute
// would hold every packet of a player that long. A value outside 0 to this
// ends the start-up.
inline constexpr std::chrono::milliseconds kMaxWriteInterval{60000};

// The longest SegmentDuration and PartDuration of the HLS plugin, and its
// largest SegmentCount: a room's segmenter keeps that many segments of that
// length in memory for its viewers.
inline constexpr std::chrono::milliseconds kMaxHlsDuration{60000};
inline constexpr std::int64_t kMaxHlsSegmentCount = 100;
// HLS viewers whose verdict is kept, so that only a viewer's first request
// is decided (the hooks asked); the least recently used is dropped beyond it
// (an admitted one then ends, and is decided again when it fetches). A
// refusal is kept this long, so that a client refused cannot make a hook
// call of every request either.
inline constexpr std::size_t kMaxHlsVerdicts = 50000;
inline constexpr std::chrono::seconds kHlsRefusalHold{10};

// ---- cluster ----

// An edge's pull whose room has had no player (and no player waiting for the
// origin's verdict) for this long ends, and its link to the origin with it: a
// pull outliving its players would hold a descriptor here and a room and a
// descriptor on the origin for every name ever asked for.
inline constexpr std::chrono::seconds kPullLinger{3};
// A pull that has had no media from the origin for this long (a name nobody
// publishes there, or a stream that stalled) ends; its players' streams end.
inline constexpr std::chrono::seconds kPullMediaWait{10};
// Pulls an edge keeps in progress at once (connecting, or waiting for their
// first media): a player that would start one more is refused with a log line.
// Pulls that carry media do not count.
inline constexpr std::size_t kMaxPullsInProgress = 64;
// How long an edge holds a player for the origin's verdict on it before it
// refuses the player.
inline constexpr std::chrono::seconds kOriginVerdictTimeout{5};
// On the origin: a bare connection subscribes to one stream only, and waits
// for a publisher of it at most this long before it is closed.
inline constexpr std::chrono::seconds kBareWaitDeadline{15};
// The largest summary report an edge may send (one past it is passed over, the
// link stays), and the deepest nesting of its JSON (a deeper one is not
// parsed): a report is parsed into a tree, which takes many times its size.
// An edge's report lists every player; 2 MiB holds some ten thousand.
inline constexpr std::size_t kMaxSummaryReport = 2u << 20;
inline constexpr std::size_t kMaxSummaryDepth = 32;

// ---- log feed ----

// Bytes a log-feed client may leave unsent before it is dropped: log lines are
// small, and a stalled client of the log must not hold megabytes (fifty of
// them would take hundreds).
inline constexpr std::size_t kMaxPendingLogBytes = 256 << 10;
// The recent lines the server keeps for the log feed, sent to each client
// before the live ones: the last this many lines, and of those no more than
// kLogHistoryBytes, half of what a client may leave unsent, so that the
// history alone never drops a client.
inline constexpr std::size_t kLogHistoryLines = 200;
inline constexpr std::size_t kLogHistoryBytes = kMaxPendingLogBytes / 2;

// ---- players ----

// A player whose socket has taken nothing of a send for this long is closed
// (between it and once and a half of it): it is not watching, and it holds
// its connection and its socket's buffer.
inline constexpr std::chrono::seconds kPlayerStallTimeout{10};
// A player's socket send buffer (SO_SNDBUF; the kernel keeps twice it for its
// books): this many seconds of its stream's video as measured when it starts,
// within the two bounds below; the upper one while nothing is measured. The
// kernel's own grows to 4 MiB for a player that stops reading.
inline constexpr double kPlayerSendBufferSeconds = 2;
inline constexpr std::size_t kMinPlayerSendBuffer = 128u << 10;
inline constexpr std::size_t kMaxPlayerSendBuffer = 1u << 20;

// ---- summary feed ----

// Bytes of one event of the summary feed (/api/summary, the dashboard). A
// larger summary (tens of thousands of players) has its lists cut to fit, and
// says so; a client is dropped only when it does not read.
inline constexpr std::size_t kMaxSummaryEventBytes = 1u << 20;

// ---- stop ----

// At most this long from SIGTERM or SIGINT to the exit: players that do not
// take their last bytes by then are not waited for.
inline constexpr std::chrono::milliseconds kShutdownGrace{1500};

}  // namespace halvec
