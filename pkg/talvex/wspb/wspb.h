// Framing of Protocol Buffers messages on a websocket: one message per binary websocket message.
#pragma once

#include <google/protobuf/message.h>

#include "base/context.h"
#include "base/error.h"
#include "talvex/web/websocket_conn.h"

namespace talvex::wspb {

// Reads the next websocket message and decodes it into msg. A text message closes the connection
// with 1003 "expected binary message", an undecodable one with 1007 "failed to unmarshal
// protobuf". Every failure reads "failed to read protobuf message: <cause>"; a close frame of
// the peer stays recognisable through web::CloseStatus.
brimsel::Error Read(const brimsel::Context& ctx, web::WebsocketConn& conn, google::protobuf::Message& msg);

// Encodes msg and writes it as one binary websocket message. Every failure reads "failed to
// write protobuf message: <cause>".
brimsel::Error Write(const brimsel::Context& ctx, web::WebsocketConn& conn, const google::protobuf::Message& msg);

}  // namespace talvex::wspb
