// The service manager's notification protocol: datagrams of "KEY=value" lines to the
// AF_UNIX socket named by NOTIFY_SOCKET (a leading '@' names the abstract namespace).
#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Set once by kx_notify_init on the loop's thread and read there alone.
struct notify_state {
    int fd = -1;
    sockaddr_un address{};
    socklen_t address_length = 0;
    std::int64_t watchdog_half_ms = 0;  // 0: no watchdog was asked for
    std::int64_t last_watchdog_ms = 0;
};
notify_state notify;

}  // namespace

void kx_notify_init() {
    kx_notify_close();
    const char *path = std::getenv("NOTIFY_SOCKET");
    if (!path || (path[0] != '/' && path[0] != '@')) return;
    const std::size_t length = std::strlen(path);
    if (length >= sizeof(notify.address.sun_path)) return;
    notify.address.sun_family = AF_UNIX;
    std::memcpy(notify.address.sun_path, path, length);
    if (path[0] == '@') notify.address.sun_path[0] = '\0';
    notify.address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    notify.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (notify.fd < 0) return;

    // The watchdog is meant for this process only when WATCHDOG_PID names it or is unset.
    const char *usec = std::getenv("WATCHDOG_USEC");
    const char *pid = std::getenv("WATCHDOG_PID");
    if (usec && (!pid || std::strtoll(pid, nullptr, 10) == static_cast<long long>(getpid()))) {
        const long long interval = std::strtoll(usec, nullptr, 10);
        if (interval > 0) notify.watchdog_half_ms = interval / 2000 > 0 ? interval / 2000 : 1;
    }
}

void kx_notify_send(const char *state) {
    if (notify.fd < 0) return;
    (void)::sendto(notify.fd, state, std::strlen(state), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr *>(&notify.address), notify.address_length);
}

void kx_notify_reloading() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[64];
    std::snprintf(line, sizeof line, "RELOADING=1\nMONOTONIC_USEC=%" PRId64,
                  static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
    kx_notify_send(line);
}

void kx_notify_watchdog(std::int64_t now_ms) {
    if (notify.fd < 0 || notify.watchdog_half_ms == 0) return;
    if (notify.last_watchdog_ms != 0 && now_ms - notify.last_watchdog_ms < notify.watchdog_half_ms) return;
    notify.last_watchdog_ms = now_ms;
    kx_notify_send("WATCHDOG=1");
}

std::int64_t kx_notify_watchdog_wait_ms(std::int64_t now_ms) {
    if (notify.fd < 0 || notify.watchdog_half_ms == 0) return -1;
    const std::int64_t due = notify.last_watchdog_ms + notify.watchdog_half_ms;
    return due > now_ms ? due - now_ms : 0;
}

void kx_notify_close() {
    if (notify.fd >= 0) ::close(notify.fd);
    notify = notify_state{};
}
