// The metrics endpoint: a listener with "protocol http" answers GET /metrics with the
// broker's figures in the Prometheus text format, and GET /healthz with "ok". Nothing
// else: one small request per connection, answered and closed.
#pragma once

#include <cstdint>
#include <ctime>

#include "broker.h"

// Most HTTP connections open at once; more are closed as they come.
constexpr int kx_metrics_slots = 16;

// Takes a connection accepted on an http listener: it is watched until its request is
// answered. The socket is closed when no slot is free or the loop cannot watch it.
void kx_metrics_accept(broker_db *db, int sock, const broker_listener *listener);
// The socket of slot is ready for what events says.
void kx_metrics_ready(broker_db *db, int slot, std::uint32_t events);
// Closes the connections whose request took longer than the deadline to come or to be
// answered; from the once-a-second sweep.
void kx_metrics_sweep(std::int64_t now_ms);
// The uptime the figures count from.
void kx_metrics_start(std::time_t start_time);
// Closes every connection, at the loop's end.
void kx_metrics_close_all();

// The figures as the Prometheus text format into a new heap block (*length bytes, no
// terminator counted); rc_nomem.
[[nodiscard]] int kx_metrics_render(broker_db *db, char **text, std::size_t *length);
