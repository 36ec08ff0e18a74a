// The log writer. A message is formatted only when its priority passes the mask and
// there is somewhere to send it.
#include "logging.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "broker_state.h"
#include "database.h"
#include "kestrelix.h"
#include "memory.h"

std::int32_t kx_log_masks::priorities = log_info | log_notice | log_warning | log_err;
std::int32_t kx_log_masks::destinations = dest_stderr;
// A log line published on a topic may itself log (say, out of memory); such a line is
// not published again, so one message can never feed on itself.
static bool publishing_log_line = false;
static bool stamp_lines = false;

void mqtt3_log_set_timestamp(bool on) { stamp_lines = on; }

// The stamp of a line on a terminal or in a captured stream; empty when off.
static void format_stamp(char (&stamp)[32]) {
    stamp[0] = '\0';
    if (!stamp_lines) return;
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (!gmtime_r(&now, &parts)) return;
    (void)std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ ", &parts);
}

int mqtt3_log_open(std::int32_t priorities, std::int32_t destinations) {
    kx_log_masks::priorities = priorities;
    kx_log_masks::destinations = destinations;
    if (kx_log_masks::destinations & dest_syslog) openlog("kestrelix", LOG_PID, LOG_DAEMON);
    return 0;
}

int mqtt3_log_shut() {
    if (kx_log_masks::destinations & dest_syslog) closelog();
    return 0;
}

int mqtt3_log_write(std::int32_t priority, const char *format, ...) {
    if (!mqtt3_log_enabled(priority)) return 0;

    int syslog_level;
    const char *topic;
    switch (priority) {
        case log_info:
            syslog_level = LOG_INFO;
            topic = "$SYS/broker/log/I";
            break;
        case log_notice:
            syslog_level = LOG_NOTICE;
            topic = "$SYS/broker/log/N";
            break;
        case log_warning:
            syslog_level = LOG_WARNING;
            topic = "$SYS/broker/log/W";
            break;
        case log_debug:
            syslog_level = LOG_DEBUG;
            topic = "$SYS/broker/log/D";
            break;
        default:
            syslog_level = LOG_ERR;
            topic = "$SYS/broker/log/E";
            break;
    }

    const std::size_t size = std::strlen(format) + 500;
    char *text = static_cast<char *>(mqtt3_mem_malloc(size));
    if (!text) return 1;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, size, format, args);
    va_end(args);
    text[size - 1] = '\0';

    char stamp[32];
    format_stamp(stamp);
    if (kx_log_masks::destinations & dest_stdout) {
        std::fprintf(stdout, "%s%s\n", stamp, text);
        std::fflush(stdout);
    }
    if (kx_log_masks::destinations & dest_stderr) {
        std::fprintf(stderr, "%s%s\n", stamp, text);
        std::fflush(stderr);
    }
    if (kx_log_masks::destinations & dest_syslog) syslog(syslog_level, "%s", text);
    if ((kx_log_masks::destinations & dest_topic) && priority != log_debug && !publishing_log_line &&
        db.sub_root.children) {
        publishing_log_line = true;
        (void)mqtt3_db_messages_easy_queue(&db, nullptr, topic, 2, static_cast<std::uint32_t>(std::strlen(text)), text,
                                           0);  // a lost log publication is not worth a log line
        publishing_log_line = false;
    }
    mqtt3_mem_free(text);
    return 0;
}
