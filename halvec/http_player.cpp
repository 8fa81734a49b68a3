/*
 * Turns an HTTP request into an access request, answers 403 if Admit refuses it, and otherwise
 * prepares the subscriber that will play the stream.
 */
#include "halvec/http_player.h"

#include "halvec/hook.h"

namespace halvec {

boost::asio::awaitable<std::shared_ptr<const AccessRequest>> AdmitPlayer(http::Response& w, const http::Request& r,
                                                                         std::string protocol, std::string streamPath) {
  auto req = std::make_shared<AccessRequest>();
  req->Action = AccessAction::Play;
  req->StreamPath = std::move(streamPath);
  req->Query = r.RawQuery;
  req->Protocol = std::move(protocol);
  req->ClientAddr = r.RemoteAddr;
  req->Sign = r.Query("sign");
  if (co_await Admit(*req)) {
    w.WriteHeader(403);
    co_return nullptr;
  }
  co_return req;
}

void SetUpPlayer(OutputStream& sub, http::Response& w, const http::Request& r, std::string type,
                 std::shared_ptr<const AccessRequest> access) {
  sub.SubscriberInfo.ID = r.RemoteAddr;
  sub.SubscriberInfo.Type = std::move(type);
  // Must be read before the next line moves access away; later code uses sub.Access.
  sub.Sign = access ? access->Sign : std::string();
  sub.Access = std::move(access);
  // Holds w by reference, so the response must outlive any call of AbortSend.
  sub.AbortSend = [&w] { w.AbortAfter(kPlayerAbortGrace); };
  sub.StallTimeout = kPlayerStallTimeout;
  if (sub.Access) CapSendBuffer(w.RawSocket().native_handle(), PlayerSendBuffer(sub.Access->StreamPath));
}

}  // namespace halvec
