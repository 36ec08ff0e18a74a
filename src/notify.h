// What the service manager hears of the broker, when it asked (NOTIFY_SOCKET): ready
// once the listeners are open, reloading around a SIGHUP, stopping at shutdown, and
// alive from the loop at half the watchdog interval it set (WATCHDOG_USEC). Without
// NOTIFY_SOCKET every call does nothing.
#pragma once

#include <cstdint>

// Reads the service manager's variables once, at start-up, and opens the socket.
void kx_notify_init();
// Sends one state line ("READY=1", "STOPPING=1"); a failed send is dropped, as the
// service manager would see a broker that says nothing.
void kx_notify_send(const char *state);
// "RELOADING=1" with the monotonic time it began, which the service manager asks for.
void kx_notify_reloading();
// Sends "WATCHDOG=1" when half the watchdog interval has passed since the last one.
void kx_notify_watchdog(std::int64_t now_ms);
// Milliseconds from now_ms until the next watchdog message is due; -1 without a watchdog.
[[nodiscard]] std::int64_t kx_notify_watchdog_wait_ms(std::int64_t now_ms);
// Closes the socket.
void kx_notify_close();
