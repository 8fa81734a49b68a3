#pragma once
// The HTTP/1.1 server shared by every plugin that listens for HTTP: an accept
// loop with back-off, one coroutine per connection on a strand of its own, a
// response that buffers small bodies and streams long ones in chunks, the
// process-wide route table and the media-type table.
//
// A handler is a coroutine run on its connection's strand. It may set headers
// and a status, write a body with Write/Flush, stream chunks with
// AsyncWriteChunk, or take the socket over with Hijack. When it returns, the
// server completes the response (Content-Length for a body that never left the
// buffer, the last chunk for a streamed one) and reads the next request.

#include "halvec/net/http_media_types.h"
#include "halvec/net/http_request.h"
#include "halvec/net/http_response.h"
#include "halvec/net/http_routes.h"
#include "halvec/net/http_server.h"
