/*
 * Admits a player by its sign, then prepares the subscriber it will play through.
 */
#include "halvec/http_player.h"

#include "halvec/hook.h"

namespace halvec {

std::optional<std::string> AdmitPlayer(http::Response& w, const http::Request& r) {
  std::string sign = r.Query("sign");
  if (AuthHooks.Trigger(sign)) {
    w.WriteHeader(403);
    return std::nullopt;
  }
  return sign;
}

void SetUpPlayer(OutputStream& sub, http::Response& w, const http::Request& r, std::string type, std::string sign) {
  sub.SubscriberInfo.ID = r.RemoteAddr;
  sub.SubscriberInfo.Type = std::move(type);
  sub.Sign = std::move(sign);
  // Holds w by reference, so the response must outlive every call of AbortSend.
  sub.AbortSend = [&w] { w.AbortAfter(PlayerAbortGrace); };
}

}  // namespace halvec
