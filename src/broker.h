// The broker's shared records: configuration, client contexts, stored and queued
// messages, the topic tree, the security lists and the broker state itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <type_traits>

#include "krex.h"

// ---- configuration -------------------------------------------------------------

// The protocol level a connection speaks, as its CONNECT carries it; 0 until the
// CONNECT is read, which every decision treats as 3.1.
enum protocol_level : std::uint8_t {
    proto_unknown = 0,
    proto_mqtt31 = 3,   // "MQIsdp"
    proto_mqtt311 = 4,  // "MQTT"
    proto_mqtt5 = 5,    // "MQTT"
};

// The levels a listener accepts, one bit each; 0 accepts every level the broker speaks.
enum : std::uint8_t {
    pv_mqtt31 = 0x01,
    pv_mqtt311 = 0x02,
    pv_mqtt5 = 0x04,
};

struct tls_context;

// What a listener's connections speak: MQTT straight over the stream, or inside
// WebSocket frames; or HTTP for the metrics endpoint, which makes no clients.
enum listener_protocol : std::uint8_t {
    lp_mqtt = 0,
    lp_websockets = 1,
    lp_http = 2,
};

struct broker_listener {
    char *host;                    // owned; null binds every address
    std::uint16_t port;            // 1 to 65535; 0 in the default listener: none given
    std::int32_t max_connections;  // 0 or below: no limit
    char *mount_point;             // owned; topic prefix of this listener, or null
    int *socks;                    // owned; the listening descriptors, in the order opened
    std::int32_t sock_count;
    std::int32_t client_count;       // open connections that came in here; never below 0
    std::uint8_t protocol_versions;  // pv_ bits; 0: every level
    bool limit_logged;               // a refusal at max_connections was logged since the last accept
    // TLS: with certfile and keyfile the listener speaks TLS only. Texts owned, null when
    // not configured.
    char *cafile;
    char *capath;
    char *certfile;
    char *keyfile;
    char *tls_version;  // the lowest version accepted; null: TLS 1.2
    char *ciphers;      // OpenSSL's cipher list; null: OpenSSL's default
    bool require_certificate;
    bool use_identity_as_username;  // the client certificate's CN is the user name
    listener_protocol protocol;     // what the connections speak above TCP or TLS
    tls_context *tls;               // owned; made when the listener opens, renewed by a reload
    // Owned "file:line" of a TLS line, for the start-up check that names it: the first
    // certfile or keyfile line, else the first TLS line; null without TLS lines.
    char *tls_origin;
};

enum bridge_direction : std::int32_t {
    bd_out = 0,
    bd_in = 1,
    bd_both = 2,
};

struct bridge_topic {
    char *topic;  // owned, as written in the configuration
    bridge_direction direction;
};

struct bridge_config {
    char *name;      // owned
    char *address;   // owned; host of the remote broker
    char *clientid;  // owned, may be null
    std::uint16_t port;
    std::int32_t keepalive;  // seconds, never below 5
    bool clean_session;
    bridge_topic *topics;  // owned array
    std::int32_t topic_count;
    std::time_t restart_time;      // 0: no reconnection scheduled
    char *username;                // owned, may be null
    char *password;                // owned, may be null
    protocol_level protocol;       // what the bridge speaks to its remote; 0 means 3.1
    std::int32_t restart_timeout;  // seconds between a lost connection and the next attempt; 0: 30
    std::int32_t inflight_limit;   // this bridge's own max_inflight_messages, with inflight_set
    std::int32_t queue_limit;      // this bridge's own max_queued_messages, with queue_set
    bool inflight_set;             // else the global limit applies
    bool queue_set;
    // TLS to the remote: on when a CA file or path is set. All owned, may be null.
    char *tls_cafile;
    char *tls_capath;
    char *tls_certfile;  // with tls_keyfile: the certificate this broker presents
    char *tls_keyfile;
    bool tls_insecure;  // the remote's host name goes unchecked; its certificate is still verified
};

// The defaults of the queue limits, which the store also applies while it has no
// configuration to read them from.
inline constexpr std::int32_t kx_default_inflight_limit = 20;
inline constexpr std::int32_t kx_default_queue_limit = 100;
inline constexpr std::int32_t kx_default_output_limit = 4194304;
// The largest packet taken from a peer, counted whole (fixed header included), as the
// Maximum Packet Size of level 5 counts it, unless the configuration lowers it: 256 MiB
// less one byte, the largest value level-5 clients take in that property.
inline constexpr std::int32_t kx_default_max_packet_size = 268435455;
// The QoS 2 publications a 3.1.1 or level-5 client may leave unreleased, unless the
// configuration says otherwise; level-5 clients are told it as Receive Maximum.
inline constexpr std::int32_t kx_default_receive_maximum = 100;

struct broker_config {
    char *config_file;  // the file of the last -c
    // Owned, with each path: every file the start-up read, in order, for a reload to
    // read again; null and 0 until the first -c.
    char **config_files;
    std::int32_t config_file_count;
    char *acl_file;
    bool allow_anonymous;
    std::int32_t autosave_interval;
    char *clientid_prefixes;
    bool daemon;
    broker_listener default_listener;
    broker_listener *listeners;  // owned array
    std::int32_t listener_count;
    std::int32_t log_dest;
    std::int32_t log_type;
    char *password_file;
    bool persistence;
    char *persistence_location;
    char *persistence_file;
    char *persistence_filepath;
    std::int32_t retry_interval;
    std::int32_t store_clean_interval;
    std::int32_t sys_interval;
    char *pid_file;
    bool log_timestamp;  // an ISO 8601 time in front of every line on stdout and stderr
    char *user;          // owned, except when it points at the built-in default
    // The queue limits the store applies to every client but a bridge with its own:
    std::int32_t max_inflight_messages;  // QoS 1 and 2 deliveries in flight to one client; 0: no limit
    std::int32_t max_queued_messages;    // held back beyond those; further ones are dropped; 0: no limit
    std::int32_t max_output_bytes;       // what may wait to go out to one connection; 0: no bound
    std::int32_t max_packet_size;        // the largest packet taken from a peer; 0: the default
    std::int32_t receive_maximum;        // unreleased QoS 2 publications from one client; 0: the default
    bridge_config *bridges;              // owned array
    std::int32_t bridge_count;
    std::int32_t persistence_sync;           // a persistence_sync_mode
    std::int32_t persistence_sync_interval;  // milliseconds between syncs with ps_interval
};

// When the journal's records reach the disk, with persistence on.
enum persistence_sync_mode : std::int32_t {
    ps_pass = 0,      // one fdatasync per loop pass, before the acknowledgements of the pass go out
    ps_interval = 1,  // every persistence_sync_interval ms; acknowledgements wait for the write only
    ps_none = 2,      // no journal: the snapshot alone, saved at autosave_interval
};

// The limits in force for config; null (or a record never given them) has the defaults.
inline std::int32_t kx_max_packet_size(const broker_config *config) {
    return config && config->max_packet_size > 0 ? config->max_packet_size : kx_default_max_packet_size;
}
inline std::int32_t kx_receive_maximum(const broker_config *config) {
    return config && config->receive_maximum > 0 ? config->receive_maximum : kx_default_receive_maximum;
}

// ---- messages ------------------------------------------------------------------

// One accepted publication, stored once and counted by its holders.
struct stored_message {
    stored_message *next;  // owning: the store list, newest first
    // The link that points here: the store's head or the next of the record in front,
    // so that a record nothing holds leaves the list without a walk.
    stored_message **prev_link;
    std::uint64_t store_id;
    std::int32_t use_count;  // client messages plus retained slots
    char *origin_id;         // owned; "" for the broker's own messages
    std::uint16_t origin_mid;
    std::uint16_t mid;           // always 0; kept for the persistence file
    std::uint32_t topic_length;  // strlen(topic), measured once for every delivery
    char *topic;                 // owned
    std::uint8_t *payload;       // owned; null when payload_len is 0
    std::uint32_t payload_len;
    std::int32_t qos;
    std::uint8_t retain;
    shared_bytes *payload_block;  // holds one ref: a large payload's own block, which the packets
                                  // that send it share; null when the payload follows the texts
    // What a level-5 publisher gave beside the payload. The properties that go to every
    // subscriber unaltered, encoded as received (payload format, content type, response
    // topic, correlation data, user properties); null and 0 when there were none.
    std::uint8_t *properties;  // owned
    std::uint32_t properties_len;
    std::time_t expires_at;  // when its Message Expiry Interval runs out; 0: never
    // Holds one ref while its deliveries are made: the whole QoS 0 PUBLISH that every
    // 3.1 and 3.1.1 subscriber without a mount point gets, encoded once; null otherwise.
    shared_bytes *encoded_qos0;
    std::uint8_t qos0_sent;  // a QoS 0 delivery of this fan-out went out with bytes of its own
    std::uint8_t journaled;  // the snapshot or the journal in use holds it, so records may name it
};

enum message_state : std::int32_t {
    ms_invalid = 0,
    ms_publish0_due = 1,
    ms_publish1_due = 2,
    ms_puback_awaited = 3,
    ms_publish2_due = 4,
    ms_pubrec_awaited = 5,
    ms_pubrel_due = 6,
    ms_pubrel_awaited = 7,
    ms_pubcomp_due = 8,
    ms_pubcomp_awaited = 9,
    ms_pubrec_due = 10,
    ms_held = 11,
};

enum message_flow : std::int32_t {
    flow_in = 0,
    flow_out = 1,
};

// One exchange of one client with the broker.
struct client_message {
    client_message *next;    // owning, arrival order
    stored_message *stored;  // holds one count of stored->use_count
    std::uint16_t mid;
    std::int32_t qos;
    std::uint8_t retain;
    std::int32_t changed_at;  // seconds; set at creation, state updates, promotion, retry
    message_flow flow;
    message_state state;
    std::uint8_t dup;
    std::uint32_t out_bytes;   // what a QoS 0 outgoing entry counts against the output bound; 0 for others
    std::uint64_t mid_serial;  // the owner's core.mid_serial when the entry was made; 0 when restored
    std::uint32_t sub_id;      // outgoing: the Subscription Identifier of the subscription it came by; 0: none
    std::uint8_t shared;       // outgoing: came by a shared subscription, so another member may take it over
};

// ---- security ------------------------------------------------------------------

enum : std::int32_t {
    acl_read = 1,
    acl_write = 2,
};

// A password stored as a salted PBKDF2-HMAC-SHA512 digest.
struct password_hash {
    std::uint32_t iterations;
    std::uint32_t salt_length;
    std::uint8_t salt[64];
    std::uint8_t digest[64];
    std::uint8_t memo[64];  // SHA-512 of the last password that matched, so a re-check is cheap
    bool memo_set;
};

struct password_entry {
    password_entry *next;  // owning; the last line of the file first
    char *user_name;       // owned
    char *password;        // owned, may be null; null too for a hashed entry
    password_hash *hash;   // owned; null for a plain entry
    bool broken;           // a hashed entry whose fields do not parse: refuses its user
};

struct acl_level {
    acl_level *child;         // owning: next level of the same pattern
    acl_level *next_pattern;  // owning, first levels only: next pattern of the section
    char *level;              // owned; "/" as the first level of a pattern with a leading slash
    std::int32_t access;      // on the last level only
};

struct acl_section {
    acl_section *next;    // owning, in order of first appearance
    char *user_name;      // owned; null for the section that applies to anonymous clients
    acl_level *patterns;  // owning
};

// ---- clients -------------------------------------------------------------------

struct bridge_attempt;  // a bridge's lookup and connect under way, private to the bridges

// What only a level-5 client has: the session's expiry and delayed will, and the limits
// and topic aliases of its connection. Made at a level-5 CONNECT, freed with the context.
struct mqtt5_state {
    std::uint32_t session_expiry;       // seconds the session outlives its connection; 0xFFFFFFFF: never ends
    std::time_t session_ends_at;        // when a disconnected session ends; 0 while connected or never
    std::uint32_t will_delay;           // seconds between a lost connection and its will
    std::int64_t will_at;               // kx_clock_ms() when the will of a lost connection goes out; 0: none pending
    std::uint16_t receive_maximum;      // the client's: QoS 1 and 2 deliveries unacknowledged towards it
    std::uint16_t topic_alias_maximum;  // the client's: aliases the broker may use towards it
    std::uint32_t maximum_packet_size;  // the client's; 0: no limit
    std::uint8_t request_problem;       // the client takes reason strings and user properties on acks
    std::uint16_t inbound_unacked;      // its QoS 1 and 2 publications not yet answered in full
    char **aliases_in;             // owned, kx_topic_alias_maximum entries, each owned or null: the client's aliases
    char **aliases_out;            // owned, topic_alias_maximum entries: the topics the broker gave aliases
    std::uint16_t next_alias_out;  // the next alias the broker hands out, round the table
    std::uint8_t oversize_told;    // a bridge: a publication too large for its remote was logged on this connection
};
// Why a connection ends, noted where the cause is seen; the first cause noted is the
// one the end line gives. end_said once that line is written.
enum connection_end : std::uint8_t {
    end_unknown = 0,
    end_disconnect = 1,       // the client sent DISCONNECT; end_value: its level-5 reason code
    end_keepalive = 2,        // silent past its keepalive
    end_violation = 3,        // end_detail: the rule broken
    end_taken_over = 4,       // end_detail: the new connection's address
    end_reload = 5,           // the reloaded lists no longer admit it; end_detail: why
    end_peer_closed = 6,      // the socket reached its end
    end_socket_error = 7,     // end_value: the errno
    end_transport_error = 8,  // TLS or WebSocket; the transport says what
    end_shutdown = 9,         // the broker stops
    end_refused = 10,         // CONNECT refused; end_detail: why
    end_too_large = 11,       // end_value: the packet's size
    end_http = 12,            // HTTP on an MQTT listener
    end_tls_on_plain = 13,    // a TLS handshake on a plain listener
    end_handshake_timeout = 14,
    end_said = 0xFF,
};

struct client_context {
    connection_core core;             // first, always: lib/ code sees nothing else
    bridge_config *bridge;            // borrowed from the configuration; null unless a bridge
    client_message *queued_messages;  // owned, in arrival order
    acl_section *acl_entry;           // borrowed from db->acl_users
    broker_listener *listener;        // borrowed; null once the socket is closed
    client_message *queued_tail;      // borrowed: last entry of queued_messages
    std::int32_t queued_nonzero_qos;  // entries of queued_messages whose qos is above 0
    std::int32_t queued_unheld;       // entries of queued_messages not in ms_held
    std::int32_t queued_flow_in;      // entries of queued_messages with flow_in
    std::int32_t queued_count;        // all entries of queued_messages
    client_message *held_first;       // borrowed: the first ms_held entry, null when none; valid with held_known
    std::int32_t held_ahead;          // entries in front of held_first; valid with held_known
    std::uint8_t held_known;          // held_first and held_ahead are exact
    std::int32_t slot;                // index in db->clients, set when the context is placed
    std::int32_t paused_on;           // with read_paused: the slot of the subscriber that lags
    client_context *taken_over_by;    // borrowed: the session that took this connection over; null when none
    std::uint8_t due;                 // its list has packets for the write pass; the loop clears it
    std::uint8_t large_class;         // its last packet was large: the bit width of its remaining length; else 0
    std::uint8_t flush_listed;        // on the loop's list of connections to write before it waits
    std::uint8_t early_flush_stop;    // a write in this pass found the socket full
    std::uint16_t unflushed;          // deliveries queued in this pass since the last write
    protocol_level protocol;          // of the current connection; a takeover brings the new one's
    std::uint8_t read_paused;         // the loop reads this connection no further for now
    bridge_attempt *attempt;          // owned: a bridge still resolving or connecting; null otherwise
    std::uint8_t output_full;         // a QoS 0 delivery was dropped, and the output has not drained since
    std::int32_t acked_at;            // the second it last acknowledged a delivery; 0: never
    std::uint64_t queued_out_bytes;   // the out_bytes of the entries of queued_messages
    std::uint8_t held_full;           // a delivery was dropped at the held limit, and the list took none since
    std::uint32_t subscriptions;      // leaves of the topic tree that name this context
    mqtt5_state *v5;                  // owned: what a level-5 session and connection keep; null below level 5
    std::uint16_t peer_port;          // of the current connection's peer; 0 without a socket
    connection_end end_cause;         // why the current connection ends; end_unknown until noted
    std::uint32_t end_value;          // with end_cause: a reason code, errno or size
    const char *end_detail;           // borrowed static text (or the taking connection's address)
    const char *end_client_id;        // borrowed: the identifier of a refused CONNECT, until its end is said
    std::int64_t denied_said_at;      // kx_clock_ms() of the last line on a denial; 0: none this connection
    std::uint32_t denied_unsaid;      // denials since that line
    std::uint8_t journal_listed;      // on the journal's list of sessions to record at the end of the pass
    std::uint8_t journal_known;       // the snapshot or the journal may hold this session: its end is recorded
    std::uint8_t journal_wait;        // its output holds an answer that waits for the journal's sync
    std::uint8_t journal_rewrite;     // with journal_listed: more changed than appends, so it is recorded whole
    client_message *journal_from;     // borrowed, with journal_listed: the first entry appended since its last record
    std::uint64_t journal_pass;       // with journal_wait: the journal's pass whose records its answers confirm
    std::uint8_t journal_held;        // on the journal's list of contexts whose output waits for a sync
};
static_assert(std::is_standard_layout_v<client_context> && offsetof(client_context, core) == 0);
static_assert(std::is_trivially_destructible_v<client_context>);

// ---- topic tree ----------------------------------------------------------------

// Subscription options beyond the QoS, as a level-5 SUBSCRIBE gives them.
enum : std::uint8_t {
    so_no_local = 0x04,             // never back to the publisher's own connection
    so_retain_as_published = 0x08,  // deliveries keep the publisher's RETAIN
};

struct sub_leaf {
    sub_leaf *prev;
    sub_leaf *next;
    client_context *context;  // borrowed
    std::uint8_t qos;
    std::uint8_t options;      // so_ bits
    std::uint32_t identifier;  // Subscription Identifier; 0: none
};

struct sub_node;

// The members of one shared subscription "$share/<name>/<filter>", hung on the
// filter's node: each message matching the filter goes to one member of the group.
struct sub_share_group {
    sub_share_group *next;  // owning: the node's next group
    char *name;             // owned
    sub_leaf *members;      // owning, subscription order
    sub_leaf *cursor;       // borrowed: the member the last message went to; null: none yet
};

// A node's children by level, so that a publication or a new subscription finds its
// child in one lookup however many siblings it has: open addressing with linear
// probing, at most half full, the capacity a power of two. Made once a node's children
// pass sub_index_threshold; every child of the node has exactly one slot from then on.
struct sub_child_index {
    sub_node **slots;  // owned; null slots are empty
    std::uint32_t capacity;
    std::uint32_t count;
    sub_node *last;  // borrowed: the last child, where a new one is linked; null: not known
};

struct sub_node {
    sub_node *children;            // owning: first child, creation order
    sub_node *next;                // owning: next sibling
    sub_leaf *subscribers;         // owning, subscription order
    char *level;                   // owned, but for the root's static empty text
    stored_message *retained_msg;  // holds one count when set
    sub_share_group *shared;       // owning: the shared subscriptions of this filter
    sub_child_index *index;        // owned: its children by level, once it has many; null before
};

struct sub_token {
    sub_token *next;
    char *level;  // owned, never empty
};

// ---- the broker ----------------------------------------------------------------

// One entry of the index by client identifier: the slot whose context holds the
// identifier, and the identifier's hash. A slot of -1 marks an empty entry.
struct client_id_entry {
    std::uint32_t hash;
    std::int32_t slot;
};

// The contexts with an identifier, by identifier: open addressing with linear probing,
// at most half full, the capacity a power of two. Owned by broker_db; every context in
// a slot with a set core.id has exactly one entry.
struct client_id_index {
    client_id_entry *entries;  // owned; null while empty
    std::uint32_t capacity;
    std::uint32_t count;
};

struct broker_db {
    std::uint64_t store_serial;  // the last store identifier handed out
    sub_node sub_root;           // children "", "/" and "$SYS", in that order
    password_entry *password_list;
    acl_section *acl_users;
    client_context **clients;      // owned array of owned contexts; null slots are free
    std::int32_t client_slots;     // slots in use or released; the array holds client_capacity
    std::int32_t client_capacity;  // slots allocated in clients and in free_slots
    std::int32_t *free_slots;      // owned stack of released slots below client_slots
    std::int32_t free_count;
    client_id_index client_ids;
    std::int32_t *ended_slots;  // owned, client_capacity entries: slots whose clean session lost its connection
    std::int32_t ended_count;
    std::uint8_t ended_overflow;  // an ended session did not fit in ended_slots: the next pass looks at every slot
    stored_message *store_head;   // owning, newest first
    std::int32_t store_count;
    broker_config *config;      // borrowed from the entry point
    std::int64_t next_will_at;  // kx_clock_ms() of the earliest delayed will pending, or earlier; 0: none
    // The journal that goes with the persistence file: a save counts it up and writes it
    // into the file's end chunk, a restore of a file of version 4 sets it from there, and
    // the journal made after a save carries the same number, so that a journal older than
    // its file (a crash between the two renames) is known and left unreplayed.
    std::uint64_t journal_generation;
    std::uint8_t persistence_refused;  // the restore refused the file or its journal: no save may replace them
};

// Whether the context's connection follows the MQTT 3.1.1 rules, which level 5 keeps.
inline bool kx_strict_rules(const client_context *context) { return context->protocol >= proto_mqtt311; }

// Whether the context's connection speaks MQTT 5.0: properties and reason codes.
inline bool kx_is_mqtt5(const client_context *context) { return context->protocol == proto_mqtt5; }

// The Topic Alias Maximum the broker announces to a level-5 client.
inline constexpr std::uint16_t kx_topic_alias_maximum = 10;

// The text that stands for a client identifier not yet set, in every log line.
inline const char *kx_client_id(const char *id) { return id ? id : "<unset>"; }
