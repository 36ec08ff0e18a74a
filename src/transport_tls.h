// TLS as a connection transport: the session of tls.h put beneath the read, write and
// close calls of the connection seam, for either side. A bridge steps the handshake
// itself before it sends anything; a side that leaves the handshake to the transport
// gets it stepped by the first reads and writes, which fail with EAGAIN until it is done.
#pragma once

#include <cstddef>

#include "krex.h"
#include "net_krex.h"
#include "tls.h"

extern const connection_transport kx_tls_transport;

// Puts a fresh TLS session on core's connected non-blocking socket and makes TLS the
// core's transport; the socket stays with the core, and its close ends the session too.
// A client side names host to the remote and checks it as the context says; host is
// null on the server side. rc_success, rc_invalid for a client without a host, rc_nomem;
// on a failure the core is left on the transport it had.
[[nodiscard]] int kx_tls_transport_start(connection_core *core, const tls_context *context, const char *host);
// One step of the handshake on a core that kx_tls_transport_start set up: tls_ok once
// it is complete (and on every later call), tls_want_read, tls_want_write or
// tls_failed, when kx_tls_transport_error_text says why.
[[nodiscard]] int kx_tls_transport_handshake(connection_core *core);
// The session, for what the peer presented; null unless the core's transport is TLS.
const tls_session *kx_tls_transport_session(const connection_core *core);
// Why the session failed, for the log: OpenSSL's reason, with the certificate check's.
void kx_tls_transport_error_text(const connection_core *core, char *out, std::size_t size);
