// The broker's own transports under the connection seam: TLS, WebSockets, and
// WebSockets over TLS, chosen by the listener a connection came in on. Above the
// seam nothing knows which one a connection has; the loop asks only for the deadline
// of the handshake and the CONNECT handler for the certificate's name.
#pragma once

#include <ctime>

#include "broker.h"

// A new connection has this long for its TLS handshake and its WebSocket upgrade.
constexpr std::time_t transport_handshake_seconds = 10;

// Makes the listener's TLS context when it has certfile or keyfile, before it opens.
// rc_success, also for a listener without TLS settings; rc_invalid (TLS settings without
// certfile and keyfile among the reasons) or rc_nomem after logging why.
[[nodiscard]] int mqtt3_transport_listener_init(broker_listener *listener);
// Loads the files of every TLS listener again, for the handshakes to come; the
// connections already open keep theirs. A listener whose files cannot be loaded keeps
// its old context, and the log says why.
void mqtt3_transport_reload(broker_config *config);

// Puts the listener's transport under a new connection whose socket is open: rc_success
// (a plain listener's connection stays on TCP), rc_nomem.
[[nodiscard]] int mqtt3_transport_attach(connection_core *core, const broker_listener *listener, std::time_t now);
// Whether the connection is still in its TLS handshake or WebSocket upgrade at now,
// past its deadline.
bool mqtt3_transport_expired(const connection_core *core, std::time_t now);
// What broke the connection's TLS session or WebSocket stream, in words into out; false
// when neither broke (a plain connection never does).
bool kx_transport_failure(const connection_core *core, char *out, std::size_t size);
// The transport's short name for the log: "tcp", "tls", "ws" or "wss".
const char *kx_transport_name(const connection_core *core);
// The subject CN of a TLS connection's verified client certificate: rc_success with a
// copy in *name for the caller to free; rc_auth with the reason in *why (static text)
// without one; rc_nomem.
[[nodiscard]] int mqtt3_transport_peer_name(const connection_core *core, char **name, const char **why);
