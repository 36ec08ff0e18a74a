// Bridges: a bridge is an ordinary client context that this broker connects outward,
// so once its CONNECT is answered the usual handlers and message lists carry its traffic.
#include "bridge.h"

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "context.h"
#include "database.h"
#include "logging.h"
#include "loop.h"
#include "memory.h"
#include "net_krex.h"
#include "send_client_krex.h"
#include "subs.h"
#include "tls.h"
#include "transport_tls.h"
#include "util_krex.h"

// The identifier a bridge without a configured clientid uses: "<host name>.<bridge name>",
// so that two brokers bridging to the same remote do not take over each other's session.
// A heap text, or null when the host name cannot be had or memory runs out.
static char *default_bridge_id(const char *name) {
    char host[256];
    if (gethostname(host, sizeof(host)) != 0) return nullptr;
    host[sizeof(host) - 1] = '\0';  // a truncated name comes back without its terminator
    const int length = std::snprintf(nullptr, 0, "%s.%s", host, name);
    if (length < 0) return nullptr;
    auto *id = static_cast<char *>(mqtt3_mem_malloc(static_cast<std::size_t>(length) + 1));
    if (!id) return nullptr;
    std::snprintf(id, static_cast<std::size_t>(length) + 1, "%s.%s", host, name);
    return id;
}

// A copy of an optional text: true when text is null or the copy was made.
static bool copy_optional(const char *text, char **out) {
    *out = text ? mqtt3_mem_strdup(text) : nullptr;
    return !text || *out;
}

static void note_startup_attempt(client_context *context);

int mqtt3_bridge_new(broker_db *db, bridge_config *bridge) {
    KX_ASSERT(db);
    KX_ASSERT(bridge);
    client_context *context = mqtt3_context_new(-1);
    if (!context) return 1;
    context->bridge = bridge;
    const int index = mqtt3_context_place(db, context);
    if (index < 0) {
        mqtt3_context_cleanup(nullptr, context, true);
        return 1;
    }
    char *id = bridge->clientid ? mqtt3_mem_strdup(bridge->clientid) : default_bridge_id(bridge->name);
    if (!id || mqtt3_context_set_id(db, context, id) != rc_success) {
        // A bridge without its identity would connect as someone else:
        // it is withdrawn whole. Nothing has subscribed it yet, so no tree needs touching.
        mqtt3_context_release_slot(db, index);
        mqtt3_context_cleanup(nullptr, context, true);
        return 1;
    }
    const int rc = mqtt3_bridge_start(db, context);
    // An attempt still under way reports start-up's failure itself if it fails.
    if (rc == rc_success) note_startup_attempt(context);
    return rc;
}

// A level-5 bridge keeps what its connection to the remote allows in context->v5,
// fresh for each attempt: the remote's limits come with its CONNACK, and until then
// nothing but the CONNECT goes out. The remote may use no topic aliases towards the
// bridge (the CONNECT announces none); the bridge uses those the CONNACK allows.
// False when out of memory.
static bool reset_level5(client_context *context) {
    if (!context->v5) {
        context->v5 = static_cast<mqtt5_state *>(mqtt3_mem_calloc(1, sizeof(mqtt5_state)));
        if (!context->v5) return false;
    }
    mqtt5_state &v5 = *context->v5;
    mqtt3_v5_aliases_free(&v5.aliases_in, kx_topic_alias_maximum);
    mqtt3_v5_aliases_free(&v5.aliases_out, v5.topic_alias_maximum);
    v5.next_alias_out = 0;
    v5.session_expiry = context->core.clean_session_flag ? 0 : UINT32_MAX;
    v5.session_ends_at = 0;
    v5.receive_maximum = UINT16_MAX;
    v5.topic_alias_maximum = 0;
    v5.maximum_packet_size = 0;
    v5.request_problem = 1;
    v5.inbound_unacked = 0;
    v5.oversize_told = 0;
    return true;
}

// Ends a connection whose start could not be completed, so that the main loop
// retries it after its wait instead of keeping a half-set-up session.
static void abandon_start(client_context *context) {
    mqtt3_bridge_abandon(context);
    (void)_kestrelix_socket_close(&context->core);  // nothing of it was sent yet
    mqtt3_bridge_discard_packets(context);
}

// ---- attempts: the lookup and the connect, without blocking the loop -------------

// A remote that drops our SYNs is given up on after this long, address by address.
static constexpr std::int64_t connect_timeout_ms = 3000;
// A remote that takes the TCP connection but not the TLS handshake is given up on after
// this long; the handshake's round trips and certificate checks may take longer than a
// connect on a slow uplink.
static constexpr std::int64_t handshake_timeout_ms = 10000;
// How often the loop looks whether a name lookup has finished.
static constexpr int lookup_poll_ms = 10;

struct bridge_attempt {
    bridge_attempt *next;     // link in the list of attempts under way
    client_context *context;  // borrowed: the bridge context that owns this attempt
    gaicb request;            // the name lookup, while resolving
    addrinfo hints;
    addrinfo *addresses;       // owned: the lookup's result
    addrinfo *candidate;       // borrowed: the next address to try
    std::int64_t deadline_ms;  // while connecting: when the current address is given up
    int last_error;            // errno value of the last failed address; 0 once its failure is logged
    bool resolving;
    bool handshaking;   // the TCP connection is up and its TLS handshake under way
    tls_context *tls;   // owned; null for plain TCP. Each session keeps its own reference
    bool from_startup;  // a failure is also start-up's failure to connect
};

// The attempts under way, so the loop never walks the clients to find them. Owned by
// this file; the loop reaches it only through mqtt3_bridge_service and the wait.
struct bridge_attempts {
    bridge_attempt *head;  // owning, each also owned by its context's attempt field
    int resolving;         // how many of them wait for a lookup
};
static bridge_attempts attempts = {nullptr, 0};

static std::int64_t steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

static void free_attempt(client_context *context, bool lookup_done) {
    bridge_attempt *attempt = context->attempt;
    for (bridge_attempt **link = &attempts.head; *link; link = &(*link)->next) {
        if (*link == attempt) {
            *link = attempt->next;
            break;
        }
    }
    if (attempt->resolving) attempts.resolving--;
    context->attempt = nullptr;
    if (attempt->addresses) freeaddrinfo(attempt->addresses);
    mqtt3_tls_context_free(attempt->tls);
    attempt->tls = nullptr;
    // A lookup the resolver could not cancel still writes into the record: it is left.
    if (lookup_done) mqtt3_mem_free(attempt);
}

// Every address failed, or the lookup did: the loop retries after the bridge's wait.
static void fail_attempt(client_context *context, bool lookup_failed) {
    const bool from_startup = context->attempt->from_startup;
    const int last_error = context->attempt->last_error;
    if (!lookup_failed && last_error != 0) std::fprintf(stderr, "Error: %s\n", std::strerror(last_error));
    free_attempt(context, true);
    (void)_kestrelix_socket_close(&context->core);
    mqtt3_log_write(log_err, "Error creating bridge.");
    if (from_startup) mqtt3_log_write(log_warning, "Warning: Unable to connect to bridge %s.", context->bridge->name);
}

// Queues the CONNECT and subscribes the out and both patterns locally; false when
// either cannot be had.
static bool start_session(broker_db *db, client_context *context) {
    connection_core &core = context->core;
    if (_kestrelix_send_connect(&core, core.keepalive_secs, core.clean_session_flag, context->protocol) != rc_success)
        return false;
    // Patterns keep their names on both sides: no normalising, no mount point. Adding
    // again on a restart updates the subscription that is already there.
    const bridge_config *bridge = context->bridge;
    for (int i = 0; i < bridge->topic_count; i++) {
        const bridge_topic &topic = bridge->topics[i];
        if (topic.direction != bd_out && topic.direction != bd_both) continue;
        // Connected without every local subscription, the bridge would drop some of
        // its outgoing traffic unnoticed.
        if (mqtt3_sub_add(context, topic.topic, 2, db->sub_root.children) != rc_success) return false;
    }
    return true;
}

// The connection is up: the CONNECT and what waited for the bridge go out.
static void connected(broker_db *db, client_context *context) {
    const bool from_startup = context->attempt->from_startup;
    free_attempt(context, true);
    context->core.last_inbound = context->core.last_outbound = kx_clock_ms();
    if (!start_session(db, context)) {
        abandon_start(context);  // the main loop retries after its wait
        if (from_startup) {
            mqtt3_log_write(log_warning, "Warning: Unable to connect to bridge %s.", context->bridge->name);
        }
        return;
    }
    mqtt3_db_mark_due(context);
    mqtt3_loop_touch(db, context->slot);
}

static bool try_next_address(broker_db *db, client_context *context);

// One step of the TLS handshake: the bridge is connected once it is done; a failure
// logs OpenSSL's reason and moves on to the next address. False when none is left.
static bool step_handshake(broker_db *db, client_context *context) {
    connection_core &core = context->core;
    const int step = kx_tls_transport_handshake(&core);
    if (step == tls_ok) {
        connected(db, context);
        return true;
    }
    if (step == tls_want_read || step == tls_want_write) {
        mqtt3_loop_await(db, context->slot, step == tls_want_write);
        return true;
    }
    char reason[320];
    kx_tls_transport_error_text(&core, reason, sizeof reason);
    mqtt3_log_write(log_err, "Error: TLS handshake with bridge %s failed: %s.", context->bridge->name, reason);
    context->attempt->last_error = 0;  // told
    return try_next_address(db, context);
}

// The TCP connection is up: a bridge with a CA starts its TLS handshake, any other is
// connected. False when no address is left to try.
static bool tcp_up(broker_db *db, client_context *context) {
    const bridge_config *bridge = context->bridge;
    if (!context->attempt->tls) {
        connected(db, context);
        return true;
    }
    const int rc = kx_tls_transport_start(&context->core, context->attempt->tls, bridge->address);
    if (rc != rc_success) {
        // Another address would fail alike: the attempt ends, and is retried after the wait.
        mqtt3_log_write(log_err, "Error: TLS for bridge %s: %s.", bridge->name,
                        rc == rc_nomem ? "out of memory" : "no host name");
        context->attempt->last_error = 0;
        context->attempt->candidate = nullptr;
        return try_next_address(db, context);
    }
    context->attempt->handshaking = true;
    context->attempt->deadline_ms = steady_ms() + handshake_timeout_ms;
    return step_handshake(db, context);
}

// Connects to the next address that takes a connect; false when none is left.
static bool try_next_address(broker_db *db, client_context *context) {
    bridge_attempt *attempt = context->attempt;
    connection_core &core = context->core;
    (void)_kestrelix_socket_close(&core);  // the address given up on, if any, with its TLS session
    attempt->handshaking = false;
    for (addrinfo *address; (address = attempt->candidate);) {
        attempt->candidate = address->ai_next;
        if (address->ai_family == AF_INET) {
            reinterpret_cast<sockaddr_in *>(address->ai_addr)->sin_port = htons(context->bridge->port);
        } else if (address->ai_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6 *>(address->ai_addr)->sin6_port = htons(context->bridge->port);
        } else {
            continue;
        }
        bool in_progress = false;
        const int error = kx_tcp_connect_begin(address->ai_addr, address->ai_addrlen, &core.socket_fd, &in_progress);
        if (error != 0) {
            core.socket_fd = -1;
            attempt->last_error = error;
            continue;
        }
        core.transport = &kx_tcp_transport;  // the remote speaks plain TCP
        if (!in_progress) return tcp_up(db, context);
        if (mqtt3_loop_watch(db, context->slot) != rc_success) {
            attempt->last_error = errno;
            (void)_kestrelix_socket_close(&core);
            continue;
        }
        attempt->deadline_ms = steady_ms() + connect_timeout_ms;
        core.last_inbound = core.last_outbound = kx_clock_ms();
        return true;
    }
    return false;
}

// Starts the lookup of the remote's address: a numeric one at once, a name in the
// background. rc_success when an attempt is under way (or already connected).
static int begin_attempt(broker_db *db, client_context *context) {
    const bridge_config *bridge = context->bridge;
    tls_context *tls = nullptr;
    if (bridge->tls_cafile || bridge->tls_capath) {
        // Made for each attempt, so that renewed files are read, and before the connect,
        // so that files that cannot be loaded cost the remote no connection.
        const tls_client_settings settings = {bridge->tls_cafile, bridge->tls_capath, bridge->tls_certfile,
                                              bridge->tls_keyfile, bridge->tls_insecure};
        char error[512];
        const int rc = mqtt3_tls_client_context(&settings, &tls, error, sizeof error);
        if (rc == rc_nomem) return 1;
        if (rc != rc_success) {
            mqtt3_log_write(log_err, "Error: TLS for bridge %s: %s.", bridge->name, error);
            return rc;
        }
    }
    auto *attempt = static_cast<bridge_attempt *>(mqtt3_mem_calloc(1, sizeof(bridge_attempt)));
    if (!attempt) {
        mqtt3_tls_context_free(tls);
        return 1;
    }
    attempt->tls = tls;
    attempt->context = context;
    attempt->last_error = EAFNOSUPPORT;  // stands when no address was of a usable family
    attempt->hints.ai_family = AF_UNSPEC;
    attempt->hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICHOST;
    attempt->hints.ai_socktype = SOCK_STREAM;
    context->attempt = attempt;
    attempt->next = attempts.head;
    attempts.head = attempt;
    const char *host = context->bridge->address;
    const int numeric = getaddrinfo(host, nullptr, &attempt->hints, &attempt->addresses);
    if (numeric == 0) {
        attempt->candidate = attempt->addresses;
        if (try_next_address(db, context)) return rc_success;
        fail_attempt(context, false);
        return rc_syscall;
    }
    attempt->addresses = nullptr;
    attempt->hints.ai_flags = AI_ADDRCONFIG;
    attempt->request.ar_name = host;  // borrowed from the configuration, which outlives it
    attempt->request.ar_request = &attempt->hints;
    gaicb *list[] = {&attempt->request};
    sigevent none{};
    none.sigev_notify = SIGEV_NONE;
    if (numeric != EAI_NONAME || getaddrinfo_a(GAI_NOWAIT, list, 1, &none) != 0) {
        fail_attempt(context, true);
        return rc_syscall;
    }
    attempt->resolving = true;
    attempts.resolving++;
    return rc_success;
}

static void note_startup_attempt(client_context *context) {
    if (context->attempt) context->attempt->from_startup = true;
}

void mqtt3_bridge_service(broker_db *db) {
    const std::int64_t now = attempts.head ? steady_ms() : 0;
    for (bridge_attempt *attempt = attempts.head, *next; attempt; attempt = next) {
        next = attempt->next;  // the attempt may end here
        client_context *context = attempt->context;
        if (attempt->resolving) {
            const int rc = gai_error(&attempt->request);
            if (rc == EAI_INPROGRESS) continue;
            attempt->resolving = false;
            attempts.resolving--;
            if (rc != 0) {
                fail_attempt(context, true);
                continue;
            }
            attempt->addresses = attempt->request.ar_result;
            attempt->candidate = attempt->addresses;
        } else if (now < attempt->deadline_ms) {
            continue;
        } else if (attempt->handshaking) {
            mqtt3_log_write(log_err, "Error: TLS handshake with bridge %s timed out.", context->bridge->name);
            attempt->last_error = 0;
        } else {
            attempt->last_error = ETIMEDOUT;
        }
        if (!try_next_address(db, context)) fail_attempt(context, false);
    }
}

int mqtt3_bridge_wait_ms(int longest) {
    if (!attempts.head) return longest;
    if (attempts.resolving) return std::min(longest, lookup_poll_ms);
    const std::int64_t now = steady_ms();
    std::int64_t wait = longest;
    for (const bridge_attempt *attempt = attempts.head; attempt; attempt = attempt->next) {
        wait = std::min(wait, std::max<std::int64_t>(0, attempt->deadline_ms - now));
    }
    return static_cast<int>(wait);
}

void mqtt3_bridge_connect_ready(broker_db *db, client_context *context) {
    if (!context->attempt || context->attempt->resolving || context->core.socket_fd < 0) return;
    if (context->attempt->handshaking) {
        if (!step_handshake(db, context)) fail_attempt(context, false);
        return;
    }
    const int error = kx_tcp_connect_result(context->core.socket_fd);
    if (error == EINPROGRESS) return;
    if (error == 0) {
        if (!tcp_up(db, context)) fail_attempt(context, false);
        return;
    }
    context->attempt->last_error = error;
    if (!try_next_address(db, context)) fail_attempt(context, false);
}

void mqtt3_bridge_abandon(client_context *context) {
    bridge_attempt *attempt = context ? context->attempt : nullptr;
    if (!attempt) return;
    bool done = true;
    if (attempt->resolving && gai_cancel(&attempt->request) != EAI_CANCELED) {
        // Shutting down while the resolver still works: give it a moment to finish.
        const gaicb *list[] = {&attempt->request};
        const timespec moment{1, 0};
        (void)gai_suspend(list, 1, &moment);
        done = gai_error(&attempt->request) != EAI_INPROGRESS;
    }
    if (attempt->resolving && done && attempt->request.ar_result) freeaddrinfo(attempt->request.ar_result);
    free_attempt(context, done);
}

int mqtt3_bridge_start(broker_db *db, client_context *context) {
    if (!context || !context->bridge) return rc_invalid;
    KX_ASSERT(db);
    const bridge_config *bridge = context->bridge;
    connection_core &core = context->core;

    // A socket still open here would leak with its descriptor.
    if (core.socket_fd != -1) (void)_kestrelix_socket_close(&core);
    core.conn_state = conn_new;
    core.last_inbound = core.last_outbound = kx_clock_ms();
    core.keepalive_secs = static_cast<std::uint16_t>(std::clamp<std::int32_t>(bridge->keepalive, 0, 65535));
    core.clean_session_flag = bridge->clean_session ? 1 : 0;
    context->protocol =
        bridge->protocol == proto_mqtt311 || bridge->protocol == proto_mqtt5 ? bridge->protocol : proto_mqtt31;
    if (context->protocol == proto_mqtt5 && !reset_level5(context)) {
        mqtt3_log_write(log_err, "Error: Out of memory.");
        return 1;
    }
    mqtt3_bridge_discard_packets(context);
    // Every attempt logs in with the configured credentials, whatever the context held.
    mqtt3_mem_free(core.user_name);
    mqtt3_mem_free(core.user_password);
    if (!copy_optional(bridge->username, &core.user_name) || !copy_optional(bridge->password, &core.user_password)) {
        mqtt3_log_write(log_err, "Error: Out of memory.");
        return 1;
    }

    mqtt3_log_write(log_notice, "Connecting bridge %s", bridge->name);
    mqtt3_bridge_abandon(context);  // an attempt left from before would hold the old socket
    const int rc = begin_attempt(db, context);
    if (rc == 1) mqtt3_log_write(log_err, "Error creating bridge.");
    return rc;
}

int mqtt3_bridge_fit_to_remote(broker_db *db, client_context *context, int maximum_qos) {
    KX_ASSERT(db && context && context->bridge);
    // Later deliveries come at the QoS the remote takes; what waits is lowered to it.
    const bridge_config *bridge = context->bridge;
    for (int i = 0; i < bridge->topic_count; i++) {
        const bridge_topic &topic = bridge->topics[i];
        if (topic.direction != bd_out && topic.direction != bd_both) continue;
        if (mqtt3_sub_add(context, topic.topic, maximum_qos, db->sub_root.children) != rc_success) return 1;
    }
    mqtt3_db_fit_to_peer(context, maximum_qos);
    return rc_success;
}

void mqtt3_bridge_discard_packets(client_context *context) {
    KX_ASSERT(context);
    mqtt3_context_free_output(&context->core);
    _kestrelix_packet_reset(&context->core.incoming_packet);
}
