// The statistics topics under $SYS/broker/.
#pragma once

#include <ctime>

#include "broker.h"

// Publishes uptime and the changed counters when sys_interval has passed.
int mqtt3_sys_publish_stats(broker_db *db, int sys_interval, std::time_t start_time);
// One update now, due or not: the uptime at now, and the counters that changed since
// they were last published. The next interval counts from its end.
void mqtt3_sys_publish_stats_now(broker_db *db, std::time_t now, std::time_t start_time);
// Forgets the time of the last update and every published value, as at start-up, so
// that the next update publishes every topic; for a broker state built anew.
void mqtt3_sys_tree_reset();
