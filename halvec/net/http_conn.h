#pragma once
// One accepted HTTP connection: its requests are read and served one after
// the other, each by the handler, on the socket's strand.

#include <chrono>
#include <cstddef>
#include <memory>

#include "halvec/net/conn_counters.h"
#include "halvec/net/http_response.h"

namespace halvec::http {

class Server;

// Serves the connection on `s` with `handler` until it ends; `server` stays
// alive as long as the connection does.
// `open` counts the connection as open until it ends.
void ServeConnection(Socket s, std::shared_ptr<Server> server, Handler handler, OpenConn open = {});

// Bytes that request bodies being read hold now, on every connection of the
// process, and the bound on them (kMaxProcessHttpBodyBytes; tests lower it).
// A request whose body would pass it is answered 503 and its connection closed.
std::size_t BodyBytesInProgress();
void SetBodyBytesLimit(std::size_t limit);
// The time a body has after its head (kHttpBodyTimeout; tests lower it).
void SetBodyTimeout(std::chrono::steady_clock::duration timeout);

}  // namespace halvec::http
