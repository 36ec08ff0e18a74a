// Bridges: outgoing client connections to other brokers.
#pragma once

#include "broker.h"

[[nodiscard]] int mqtt3_bridge_new(broker_db *db, bridge_config *bridge);
[[nodiscard]] int mqtt3_bridge_start(broker_db *db, client_context *context);
void mqtt3_bridge_discard_packets(client_context *context);
