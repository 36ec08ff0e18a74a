// Connection-level builders of the packets both ends send.
#pragma once

#include "krex.h"

// Every builder makes the packet at its final size and queues it on the core.
// rc_success, rc_nomem or rc_payload_size; nothing is queued on failure.
[[nodiscard]] int _kestrelix_send_simple_command(connection_core *core, std::uint8_t command);
[[nodiscard]] int _kestrelix_send_command_with_mid(connection_core *core, std::uint8_t command,
                                                   std::uint16_t mid, std::uint8_t dup);
// A topic longer than a 16-bit string length is refused with rc_payload_size: no
// packet ever goes out with a cut length.
[[nodiscard]] int _kestrelix_send_real_publish(connection_core *core, std::uint16_t mid, const char *topic,
                                               std::uint32_t payload_length, const void *payload, int qos,
                                               std::uint8_t retain, std::uint8_t dup);
