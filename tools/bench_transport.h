// The client side of TLS and WebSockets for a bench connection, put under the
// connection seam so that the builders and the wire code above it stay as they are
// for plain TCP. TLS is the broker's own session glue; WebSockets are the HTTP/1.1
// upgrade and masked client frames. Nothing blocks: the setup is stepped by the
// bench's event loop, which watches the socket for what each step waits for.
#pragma once

#include <cstdint>
#include <string>

#include "krex.h"
#include "tls.h"

namespace kx_bench {

// What the connection asks of the socket before it can carry MQTT.
struct stream_settings {
    const tls_context *tls;  // borrowed; null for no TLS
    bool websockets;
    const char *host;  // the broker's name or address: SNI, the certificate check and Host
    std::uint16_t port;
    const char *path;  // of the upgrade request
};

enum class setup_step { done, want_read, want_write, failed };

// Puts the transport on core's connected non-blocking socket; it owns its state until
// the core's socket is closed. false when the TLS session cannot be made.
[[nodiscard]] bool stream_start(connection_core *core, const stream_settings &settings, std::string *error);
// One step of the TLS handshake and the upgrade; done once MQTT may flow. On failed,
// *error says why.
[[nodiscard]] setup_step stream_setup(connection_core *core, std::string *error);
// Whether the last read waits for the socket to take bytes (TLS may need to write to
// read); the read is to be tried again once it is writable.
bool stream_read_waits_write(const connection_core *core);
// Why the stream failed after the setup, for the error line.
std::string stream_error(const connection_core *core);

}  // namespace kx_bench
