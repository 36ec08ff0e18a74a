// The statistics topics under $SYS/broker/.
#pragma once

#include <ctime>

#include "broker.h"

// Publishes uptime and the changed counters when sys_interval has passed.
int mqtt3_sys_publish_stats(broker_db *db, int sys_interval, std::time_t start_time);
