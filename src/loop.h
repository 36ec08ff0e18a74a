// The main loop, the broker's only scheduler.
#pragma once

#include "broker.h"

// 0 when keep_running became 0; 1 when the poll array cannot grow.
int mqtt3_event_loop(broker_db *db, int *listen_sockets, int listen_count, int highest_listen_socket);
