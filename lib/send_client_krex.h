// Connection-level builders of the packets only a client sends (the bridge side).
#pragma once

#include "krex.h"

// CONNECT with the core's id, will, user name and password; stores keepalive in
// core->keepalive_secs. protocol_version 3 speaks MQTT 3.1 ("MQIsdp"), 4 MQTT 3.1.1 ("MQTT"),
// 5 MQTT 5.0 ("MQTT" with properties: without clean_session a Session Expiry Interval of
// 0xFFFFFFFF, so that the remote keeps the session as it keeps one of the older levels;
// a Receive Maximum when receive_maximum is not 0, which only level 5 can carry).
[[nodiscard]] int _kestrelix_send_connect(connection_core *core, std::uint16_t keepalive, std::uint8_t clean_session,
                                          std::uint8_t protocol_version = 3, std::uint16_t receive_maximum = 0);
// One topic per packet; the fresh message id is stored in *mid when mid is given. With
// protocol_version 5 the packet has an empty property block and the subscription
// options (so_ bits) stand beside the QoS; below level 5 options must be 0.
[[nodiscard]] int _kestrelix_send_subscribe(connection_core *core, std::uint16_t *mid, std::uint8_t dup,
                                            const char *topic, std::uint8_t topic_qos,
                                            std::uint8_t protocol_version = 3, std::uint8_t options = 0);
[[nodiscard]] int _kestrelix_send_unsubscribe(connection_core *core, std::uint16_t *mid, std::uint8_t dup,
                                              const char *topic, std::uint8_t protocol_version = 3);
[[nodiscard]] int _kestrelix_send_disconnect(connection_core *core);
