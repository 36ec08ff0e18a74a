// Small helpers of the main loop.
#pragma once

#include "broker.h"

// Keeps a bridge connection alive: PINGREQ after a keepalive without output, or the
// socket closed when the connection never completed. The result is not used.
int mqtt3_check_keepalive(client_context *context);
