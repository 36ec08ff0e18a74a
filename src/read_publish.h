// Publications and their acknowledgements.
#pragma once

#include "broker.h"

[[nodiscard]] int mqtt3_recv_publish(broker_db *db, client_context *context);
// Gives back the buffer that topics are normalised in; the next publication makes a new one.
void mqtt3_publish_release_scratch();
[[nodiscard]] int mqtt3_recv_puback(client_context *context);
[[nodiscard]] int mqtt3_recv_pubrec(client_context *context);
[[nodiscard]] int mqtt3_recv_pubrel(broker_db *db, client_context *context);
[[nodiscard]] int mqtt3_recv_pubcomp(client_context *context);
