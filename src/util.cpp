// The keepalive of bridge connections.
#include "util.h"

#include "net_krex.h"
#include "send.h"

int mqtt3_check_keepalive(client_context *context) {
    if (!context || context->core.socket_fd == -1) return rc_success;
    const std::time_t now = std::time(nullptr);
    if (now - context->core.last_outbound < context->core.keepalive_secs) return rc_success;
    if (context->core.conn_state == conn_active) return mqtt3_send_pingreq(context);
    // Never connected within a keepalive, or closing: give up this socket; the main
    // loop reconnects after its wait.
    if (context->listener) {
        context->listener->client_count--;
        KX_ASSERT(context->listener->client_count >= 0);
        context->listener = nullptr;
    }
    return _kestrelix_socket_close(&context->core);
}
