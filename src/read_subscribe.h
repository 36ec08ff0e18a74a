// SUBSCRIBE and UNSUBSCRIBE.
#pragma once

#include "broker.h"

// Declares two calls on a broker and one client; callers must not drop either result.
[[nodiscard]] int mqtt3_recv_subscribe(broker_db *db, client_context *context);
[[nodiscard]] int mqtt3_recv_unsubscribe(broker_db *db, client_context *context);
