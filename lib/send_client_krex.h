// Connection-level builders of the packets only a client sends (the bridge side).
#pragma once

#include "krex.h"

// CONNECT with the core's id, will, user name and password; stores keepalive in
// core->keepalive_secs. protocol_version 3 speaks MQTT 3.1 ("MQIsdp"), 4 MQTT 3.1.1 ("MQTT").
[[nodiscard]] int _kestrelix_send_connect(connection_core *core, std::uint16_t keepalive, std::uint8_t clean_session,
                                          std::uint8_t protocol_version = 3);
// One topic per packet; the fresh message id is stored in *mid when mid is given.
[[nodiscard]] int _kestrelix_send_subscribe(connection_core *core, std::uint16_t *mid, std::uint8_t dup,
                                            const char *topic, std::uint8_t topic_qos);
[[nodiscard]] int _kestrelix_send_unsubscribe(connection_core *core, std::uint16_t *mid, std::uint8_t dup,
                                              const char *topic);
[[nodiscard]] int _kestrelix_send_disconnect(connection_core *core);
