// Broker-level senders: one debug line each, then the packet queued.
#pragma once

#include <cstdint>

#include "broker.h"
// The QoS 0 delivery of stored as the whole packet whole, shared with other subscribers;
// only for a connection without a mount point that gets 3.1 bytes.
[[nodiscard]] int mqtt3_send_encoded(client_context *context, const stored_message *stored, shared_bytes *whole);

// The same bytes written into the connection's run, for a packet of at most
// kx_run_piece_limit bytes (kx_publish0_length of the stored topic and payload).
[[nodiscard]] int mqtt3_send_publish0_run(client_context *context, const stored_message *stored);

// session_present reaches the wire only on an accepted 3.1.1 connection.
[[nodiscard]] int mqtt3_send_connack(client_context *context, std::uint8_t code, bool session_present = false);
// The level-5 CONNACK: flags, reason code and properties. An accepted connection
// learns the Receive Maximum and Maximum Packet Size of config (null: the defaults),
// the broker's Topic Alias Maximum and, when assigned_id is set, the identifier the
// broker gave it; a refusal (reason 0x80 and above) carries no properties.
[[nodiscard]] int mqtt3_send_connack5(client_context *context, std::uint8_t reason, bool session_present,
                                      const char *assigned_id, const broker_config *config = nullptr);
// A level-5 DISCONNECT from the broker with its reason code; why, when given (at most
// 255 bytes of text), goes along as its Reason String.
[[nodiscard]] int mqtt3_send_disconnect(client_context *context, std::uint8_t reason, const char *why = nullptr);
[[nodiscard]] int mqtt3_send_suback(client_context *context, std::uint16_t mid, std::uint32_t count,
                                    const std::uint8_t *granted);
// A level-5 UNSUBACK: one reason code per filter, in the order of the UNSUBSCRIBE.
[[nodiscard]] int mqtt3_send_unsuback5(client_context *context, std::uint16_t mid, std::uint32_t count,
                                       const std::uint8_t *codes);
// Drops the listener's mount point from the topic; rc_invalid without a socket.
[[nodiscard]] int mqtt3_send_publish(client_context *context, std::uint8_t dup, int qos, std::uint8_t retain,
                                     std::uint16_t mid, const char *topic, std::uint32_t payload_length,
                                     const void *payload);
// mqtt3_send_publish for a stored message: a large payload is not copied, the packet
// shares the stored block. The same bytes go out.
[[nodiscard]] int mqtt3_send_publish_stored(client_context *context, std::uint8_t dup, int qos, std::uint8_t retain,
                                            std::uint16_t mid, const stored_message *stored, std::uint32_t sub_id = 0);
// The PUBLISH of a stored message to a level-5 client: the seconds its expiry has left,
// a topic alias when the client takes them, the Subscription Identifier (0: none) and
// the publisher's forwarded properties. rc_payload_size, with nothing queued, when the
// packet would pass the client's Maximum Packet Size: the delivery is to be dropped.
[[nodiscard]] int mqtt3_send_publish5(client_context *context, std::uint8_t dup, int qos, std::uint8_t retain,
                                      std::uint16_t mid, const stored_message *stored, std::uint32_t sub_id);
// PUBACK, PUBREC, PUBREL or PUBCOMP (command: pkt_ and flags) to a level-5 client with
// a reason code: the short form for success.
[[nodiscard]] int mqtt3_send_ack5(client_context *context, std::uint8_t command, std::uint16_t mid,
                                  std::uint8_t reason);
[[nodiscard]] int mqtt3_send_puback(client_context *context, std::uint16_t mid);
[[nodiscard]] int mqtt3_send_pubrec(client_context *context, std::uint16_t mid);
[[nodiscard]] int mqtt3_send_pubrel(client_context *context, std::uint16_t mid, std::uint8_t dup);
[[nodiscard]] int mqtt3_send_pubcomp(client_context *context, std::uint16_t mid);
[[nodiscard]] int mqtt3_send_pingreq(client_context *context);
[[nodiscard]] int mqtt3_send_pingresp(client_context *context);
