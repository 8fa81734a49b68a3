#pragma once
// One accepted HTTP connection: its requests are read and served one after
// the other, each by the handler, on the socket's strand.

#include <memory>

#include "halvec/net/conn_counters.h"
#include "halvec/net/http_response.h"

namespace halvec::http {

class Server;

// Serves the connection on `s` with `handler` until it ends; `server` stays
// alive as long as the connection does.
// `open` counts the connection as open until it ends.
void ServeConnection(Socket s, std::shared_ptr<Server> server, Handler handler, OpenConn open = {});

}  // namespace halvec::http
