#pragma once
// The one place where a publish or a play is decided. Every protocol that lets
// a stream in (an RTMP publish, a replay a player started) or out (a player of
// any protocol, an edge's players at the origin) describes the request and
// asks Admit: the signs first, then the deciders a plugin installed (HTTP
// callbacks). A refusal is one log line with the client, the path and the
// reason, never the sign; the caller refuses in its own protocol and closes
// nothing else.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvec/base/error.h"
#include "halvec/hook.h"

namespace halvec {

class Room;
class OutputStream;

enum class AccessAction { Publish, Play };

// "publish" or "play".
std::string_view ActionName(AccessAction a);

struct AccessRequest {
  AccessAction Action = AccessAction::Play;
  std::string StreamPath;
  std::string Query;       // the request's query text after "?", as sent (not decoded)
  std::string Protocol;    // "rtmp", "http-flv", "ws-flv", "hls", "edge", "replay"
  std::string ClientAddr;  // address:port of the client as this server sees it
  std::string Via;         // for a player of an edge: the edge's address
  std::string Sign;        // the query's "sign", "" when absent
  // False for what this server brings in itself (a stored recording a
  // player's request replays): no sign to check, only the deciders.
  bool CheckSign = true;
};

// Splits a stream name or request target at its first "?": the part before it
// and the query text after it ("" when there is none).
std::pair<std::string_view, std::string_view> SplitQuery(std::string_view target);

// The first value of key in query text ("a=1&sign=ff"), percent-decoded; ""
// when absent.
std::string QueryValue(std::string_view query, std::string_view key);

// text percent-encoded for a query value: every byte but letters, digits and
// "-._~" as %XX.
std::string QueryEscape(std::string_view text);

// Every key=value pair of query text, percent-decoded, in order; pairs that do
// not decode are left out.
std::vector<std::pair<std::string, std::string>> QueryParams(std::string_view query);

// Deciders consulted after the signs pass; each returns an error to refuse.
class DeciderList : public HookListOf<boost::asio::awaitable<Error>, const AccessRequest&> {
 public:
  boost::asio::awaitable<Error> Trigger(const AccessRequest& req) const;
};
inline DeciderList AccessDeciders;

// The sign checks of publishers (the Auth plugin with a PublishKey); players'
// signs go to AuthHooks.
inline AuthHookList PublishAuthHooks;

// Makers of players' signs, for the players of this server's own dashboard:
// the Auth plugin adds one while it checks players' signs. Trigger gives the
// first hook's sign, made now, or "" when players need none.
class SignMakerList : public HookListOf<std::string> {
 public:
  std::string Trigger() const {
    auto hooks = Snapshot();
    return hooks && !hooks->empty() ? hooks->front()() : std::string();
  }
};
inline SignMakerList PlayerSignMakers;

// Decides req: its Sign against AuthHooks (play) or PublishAuthHooks
// (publish) unless !CheckSign, then AccessDeciders. No error admits; otherwise the error, after
// the refusal line.
boost::asio::awaitable<Error> Admit(const AccessRequest& req);

// The reason of a refusal as it may be logged and shown: a sign that is not
// hex is not repeated.
std::string RefusalReason(const Error& err);

// True for a subscriber whose viewers are each decided on their own
// elsewhere, so that the checks at a publisher's arrival pass it by: an
// edge's pull link ("Bare"), whose players' signs come in its auth requests,
// and a stream's HLS segmenter ("HLS"), whose viewers are each admitted on
// their first request. The segmenter carries the sign of the viewer that
// started it; that one viewer's expired sign must not end the stream for all.
bool DecidedPerViewer(const OutputStream& s);

// Asks the deciders again for every subscriber of room that waited for its
// publisher and says how it was admitted (OutputStream::Access); those
// refused are closed, each with the refusal line. Runs the questions on the
// io threads and returns at once.
void RecheckWaiting(Room& room);

// A publish or a play that was admitted has ended: its bytes (payload taken
// from the publisher, or written to the player) and how long it lasted.
struct AccessEnd {
  const AccessRequest& Request;
  std::uint64_t Bytes = 0;
  std::chrono::milliseconds Duration{0};
};
inline HookList<const AccessEnd&> OnAccessEndHooks;

// A player admitted with sub.Access has ended its Play, begun at start.
void PlayEnded(const OutputStream& sub, std::chrono::steady_clock::time_point start);

// A recording has ended.
struct RecordEnd {
  std::string StreamPath;
  std::string File;
  std::uint64_t Bytes = 0;
  std::chrono::milliseconds Duration{0};
};
inline HookList<const RecordEnd&> OnRecordEndHooks;

// Milliseconds since `since`, never negative.
std::chrono::milliseconds Since(std::chrono::steady_clock::time_point since);

}  // namespace halvec
