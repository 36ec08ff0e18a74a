// The broker's one log writer: priority filter, four destinations.
#pragma once

#include <cstdint>

enum : std::int32_t {
    log_info = 1,
    log_notice = 2,
    log_warning = 4,
    log_err = 8,
    log_debug = 16,
};

enum : std::int32_t {
    dest_syslog = 1,
    dest_stdout = 4,
    dest_stderr = 8,
    dest_topic = 16,
};

// Stores both masks and opens syslog when it is a destination. Returns 0.
int mqtt3_log_open(std::int32_t priorities, std::int32_t destinations);
// Closes syslog when it was a destination. Returns 0.
int mqtt3_log_shut();
// Puts an ISO 8601 time (UTC) in front of every line written to stdout and stderr.
void mqtt3_log_set_timestamp(bool on);
namespace kx_log_masks {
extern std::int32_t priorities;    // set by mqtt3_log_open
extern std::int32_t destinations;  // set by mqtt3_log_open
}  // namespace kx_log_masks

// True when a message of this priority would be written anywhere; lets a caller
// skip work that only feeds a filtered line. Inline, so that a per-message line at a
// filtered priority costs a test and a branch, not a call.
inline bool mqtt3_log_enabled(std::int32_t priority) {
    return (priority & kx_log_masks::priorities) != 0 && kx_log_masks::destinations != 0;
}
// Formats and emits one message; 1 when the buffer cannot be had (the line is lost).
// Callers ignore the result by design.
[[gnu::format(printf, 2, 3)]] int mqtt3_log_write(std::int32_t priority, const char *format, ...);
