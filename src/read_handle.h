// Dispatch of incoming packets and the handlers that set up and end a session.
#pragma once

#include "broker.h"
#include "props_krex.h"

// Logs at debug level which rule the connection's peer broke, notes it as the reason the
// connection ends, and returns rc_protocol, which ends that connection and nothing else.
int mqtt3_protocol_violation(client_context *context, const char *rule);
// Ends a level-5 connection with a reason: a DISCONNECT with that code goes out as far
// as the socket takes it, but only to a client whose CONNECT was accepted. Returns
// rc_protocol, which the caller hands back so that the connection ends; nothing is sent
// below level 5, so a handler may call it on any connection.
int mqtt3_disconnect_with(client_context *context, std::uint8_t reason, const char *why = nullptr);
// A level-5 client that broke a rule learns which code before its connection ends, and
// the rule in words as its Reason String: the rule logged as by
// mqtt3_protocol_violation, then mqtt3_disconnect_with. rc_protocol.
int mqtt3_violation_with(client_context *context, std::uint8_t reason, const char *rule);

// Identifier 0 names no exchange: a 3.1.1 or level-5 client never puts it on a
// SUBSCRIBE, UNSUBSCRIBE or QoS 1 or 2 PUBLISH, and one that does is broken (protocol
// error); a 3.1 client's is answered like any other. rc_success, or rc_protocol after
// the violation.
[[nodiscard]] inline int mqtt3_identifier_check(client_context *context, std::uint16_t mid) {
    if (mid != 0 || !kx_strict_rules(context)) return rc_success;
    return mqtt3_violation_with(context, rs_protocol_error, "packet identifier 0");
}

// Hands the completed incoming packet of slot index to its handler.
[[nodiscard]] int mqtt3_dispatch_packet(broker_db *db, int index);

[[nodiscard]] int mqtt3_recv_connect(broker_db *db, int index);
[[nodiscard]] int mqtt3_recv_disconnect(broker_db *db, int index);
[[nodiscard]] int mqtt3_recv_pingreq(client_context *context);
[[nodiscard]] int mqtt3_recv_pingresp(client_context *context);
// The bridge side: answers from the remote broker.
[[nodiscard]] int mqtt3_recv_connack(broker_db *db, client_context *context);
[[nodiscard]] int mqtt3_recv_suback(client_context *context);
[[nodiscard]] int mqtt3_recv_unsuback(client_context *context);
