// The configuration record: its defaults, its release, the command line with its usage
// text, and the reader of the configuration file with its reload rules.
#include "conf.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "logging.h"
#include "memory.h"
#include "tls.h"
#include "util.h"

// The default of user is this constant text, never a heap copy: cleanup tells the two
// apart by the pointer.
static char default_user[] = "kestrelix";
static const char default_persistence_file[] = "kestrelix.db";

static constexpr std::uint16_t default_port = 1883;

// ---- small helpers ---------------------------------------------------------------

// Decimal value the way atoi reads it (blanks, sign, leading digits; 0 without any),
// but clamped to the int range instead of wrapping, so that a huge port number is
// reported as invalid rather than landing on some small valid port. For -p only: a
// configuration line takes whole numbers alone (whole_number).
static int to_number(const char *text) {
    while (std::isspace(static_cast<unsigned char>(*text)))
        text++;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long long value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + (*text++ - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    return static_cast<int>(value);
}

// A whole decimal number in the int range making up all of text: an optional sign,
// then digits only. False for anything else ("ten", "10x", "1.5", a number past the
// range), which must be refused rather than read as 0: for a limit 0 means none.
[[nodiscard]] static bool whole_number(const char *text, int *value) {
    const char *digits = text + (*text == '+' || *text == '-');
    if (*digits < '0' || *digits > '9') return false;
    const char *end = digits + std::strlen(digits);
    const auto [stop, error] = std::from_chars(*text == '+' ? digits : text, end, *value);
    return error == std::errc{} && stop == end;
}

// Cuts the next piece out of *cursor in place, strtok-style: runs of the separator
// count as one, leading and trailing separators are ignored. Null when none is left.
static char *next_piece(char **cursor, char separator) {
    char *p = *cursor;
    while (*p == separator)
        p++;
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    char *start = p;
    while (*p != '\0' && *p != separator)
        p++;
    if (*p != '\0') *p++ = '\0';
    *cursor = p;
    return start;
}

// The texts a listener owns besides its host and mount point: its TLS settings and
// where they were given.
static char *broker_listener::*const listener_tls_texts[] = {
    &broker_listener::cafile,      &broker_listener::capath,  &broker_listener::certfile,   &broker_listener::keyfile,
    &broker_listener::tls_version, &broker_listener::ciphers, &broker_listener::tls_origin,
};

static void release_listener(broker_listener *listener) {
    mqtt3_mem_free(listener->host);
    mqtt3_mem_free(listener->mount_point);
    mqtt3_mem_free(listener->socks);
    for (char *broker_listener::*text : listener_tls_texts) {
        mqtt3_mem_free(listener->*text);
        listener->*text = nullptr;
    }
    mqtt3_tls_context_free(listener->tls);
    listener->tls = nullptr;
    listener->host = nullptr;
    listener->mount_point = nullptr;
    listener->socks = nullptr;
    listener->sock_count = 0;
}

static void release_bridge(bridge_config *bridge) {
    mqtt3_mem_free(bridge->name);
    mqtt3_mem_free(bridge->address);
    mqtt3_mem_free(bridge->clientid);
    mqtt3_mem_free(bridge->username);
    mqtt3_mem_free(bridge->password);
    mqtt3_mem_free(bridge->tls_cafile);
    mqtt3_mem_free(bridge->tls_capath);
    mqtt3_mem_free(bridge->tls_certfile);
    mqtt3_mem_free(bridge->tls_keyfile);
    for (int i = 0; i < bridge->topic_count; i++)
        mqtt3_mem_free(bridge->topics[i].topic);
    mqtt3_mem_free(bridge->topics);
    *bridge = bridge_config{};
}

// Appends one zeroed listener; null when the array cannot grow (it is then unchanged).
static broker_listener *append_listener(broker_config *config) {
    const auto count = static_cast<std::size_t>(config->listener_count);
    auto *grown =
        static_cast<broker_listener *>(mqtt3_mem_realloc(config->listeners, sizeof(broker_listener) * (count + 1)));
    if (!grown) return nullptr;
    config->listeners = grown;
    config->listener_count++;
    grown[count] = broker_listener{};
    return &grown[count];
}

// ---- defaults, release -------------------------------------------------------------

void mqtt3_config_init(broker_config *config) {
    KX_ASSERT(config);
    *config = broker_config{};
    mqtt3_config_reset(config);
    config->default_listener.max_connections = -1;
    config->max_packet_size = kx_default_max_packet_size;
    config->receive_maximum = kx_default_receive_maximum;
}

// Every text the record owns. A read works on a copy of the record, so the texts it
// replaced, or the ones it made and then dropped, are found by comparing the two.
static char *broker_config::*const owned_texts[] = {
    &broker_config::config_file,
    &broker_config::acl_file,
    &broker_config::clientid_prefixes,
    &broker_config::password_file,
    &broker_config::persistence_location,
    &broker_config::persistence_file,
    &broker_config::persistence_filepath,
    &broker_config::pid_file,
    &broker_config::user,
};

// Frees the texts of from that kept no longer holds.
static void release_texts_not_in(const broker_config *from, const broker_config *kept) {
    for (char *broker_config::*text : owned_texts) {
        if (from->*text != kept->*text && from->*text != default_user) mqtt3_mem_free(from->*text);
    }
}

// The defaults of the settings a reload re-reads. The texts are dropped, not freed: the
// caller knows who owns them.
static void set_reloadable_defaults(broker_config *config) {
    config->acl_file = nullptr;
    config->clientid_prefixes = nullptr;
    config->password_file = nullptr;
    config->allow_anonymous = true;
    config->autosave_interval = 1800;
    config->log_dest = dest_stderr;
    config->log_type = log_info | log_notice | log_warning | log_err;
    config->persistence = false;
    config->retry_interval = 20;
    config->store_clean_interval = 10;
    config->sys_interval = 10;
    config->max_inflight_messages = kx_default_inflight_limit;
    config->max_queued_messages = kx_default_queue_limit;
    config->max_output_bytes = kx_default_output_limit;
}

void mqtt3_config_reset(broker_config *config) {
    KX_ASSERT(config);
    const broker_config before = *config;
    set_reloadable_defaults(config);
    release_texts_not_in(&before, config);
}

void mqtt3_config_cleanup(broker_config *config) {
    KX_ASSERT(config);
    const broker_config none{};
    release_texts_not_in(config, &none);
    // Holds a host only when the command line failed before the default listener took it.
    release_listener(&config->default_listener);
    for (int i = 0; i < config->listener_count; i++)
        release_listener(&config->listeners[i]);
    mqtt3_mem_free(config->listeners);
    for (int i = 0; i < config->bridge_count; i++)
        release_bridge(&config->bridges[i]);
    mqtt3_mem_free(config->bridges);
    for (int i = 0; i < config->config_file_count; i++)
        mqtt3_mem_free(config->config_files[i]);
    mqtt3_mem_free(config->config_files);
    // A second cleanup, or a stray reader of the record, then finds nothing dangling.
    *config = broker_config{};
}

// ---- the command line ----------------------------------------------------------------

void print_usage() {
    std::fputs(
        "kestrelix is an MQTT v3.1, v3.1.1 and v5.0 broker.\n"
        "\n"
        "Usage: kestrelix [-c config_file] [-d] [-h] [-p port]\n"
        "\n"
        " -c : specify the broker config file.\n"
        " -d : put the broker into the background after starting.\n"
        " -h : display this help.\n"
        " -p : start the broker listening on the specified port.\n"
        "      Not recommended in conjunction with the -c option.\n"
        "\n"
        "See https://kestrelix.org/ for more information.\n"
        "\n",
        stdout);
    std::fflush(stdout);
}

static bool is_option(const char *arg, const char *short_form, const char *long_form) {
    return std::strcmp(arg, short_form) == 0 || std::strcmp(arg, long_form) == 0;
}

// A TLS setting that would not make its listener speak TLS stops the start-up at its
// line: a port meant for TLS must never come up plain. The listeners are checked once
// every file and option is read, as -p or a later file decides whether the default
// listener opens. rc_success or rc_invalid, logged.
[[gnu::format(printf, 2, 3)]] static int refuse_tls_line(const char *origin, const char *format, ...) {
    char reason[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    mqtt3_log_write(log_err, "Error: %s.", reason);
    mqtt3_log_write(log_err, "Error found at %s.", origin);
    return rc_invalid;
}

static int check_tls_listeners(const broker_config *config, bool default_opens) {
    if (!default_opens && config->default_listener.tls_origin) {
        return refuse_tls_line(config->default_listener.tls_origin,
                               "TLS settings above the first listener line belong to the default listener, which "
                               "opens only with port, bind_address or -p");
    }
    for (int i = 0; i < config->listener_count; i++) {
        const broker_listener &listener = config->listeners[i];
        if (!listener.tls_origin) continue;
        if (listener.protocol == lp_http) {
            return refuse_tls_line(listener.tls_origin,
                                   "The listener on port %d serves metrics over plain HTTP and takes no TLS settings",
                                   listener.port);
        }
        if (!listener.certfile != !listener.keyfile) {
            return refuse_tls_line(listener.tls_origin, "The listener on port %d has %s without %s", listener.port,
                                   listener.certfile ? "certfile" : "keyfile",
                                   listener.certfile ? "keyfile" : "certfile");
        }
        if (!listener.certfile) {
            return refuse_tls_line(listener.tls_origin,
                                   "The listener on port %d has TLS settings without certfile and keyfile, so it "
                                   "would not speak TLS",
                                   listener.port);
        }
    }
    return rc_success;
}

int mqtt3_config_parse_args(broker_config *config, int argc, char *argv[]) {
    KX_ASSERT(config);
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (is_option(arg, "-c", "--config-file")) {
            if (i == argc - 1) {
                mqtt3_log_write(log_err, "Error: -c argument given, but no config file specified.");
                return rc_invalid;
            }
            mqtt3_mem_free(config->config_file);
            config->config_file = mqtt3_mem_strdup(argv[i + 1]);
            if (!config->config_file) {
                mqtt3_log_write(log_err, "Error: Out of memory.");
                return rc_nomem;
            }
            if (mqtt3_config_read(config, false) != rc_success) {
                mqtt3_log_write(log_err, "Error: Unable to open configuration file.");
                return rc_nomem;
            }
            i++;
        } else if (is_option(arg, "-d", "--daemon")) {
            config->daemon = true;
        } else if (is_option(arg, "-h", "--help")) {
            print_usage();
            return rc_invalid;
        } else if (is_option(arg, "-p", "--port")) {
            if (i == argc - 1) {
                mqtt3_log_write(log_err, "Error: -p argument given, but no port specified.");
                return rc_invalid;
            }
            const int port = to_number(argv[i + 1]);
            if (port < 1 || port > 65535) {
                mqtt3_log_write(log_err, "Error: Invalid port specified (%d).", port);
                return rc_invalid;
            }
            if (config->default_listener.port) {
                mqtt3_log_write(log_warning,
                                "Warning: Default listener port specified multiple times. "
                                "Only the latest will be used.");
            }
            config->default_listener.port = static_cast<std::uint16_t>(port);
            i++;
        } else {
            std::fprintf(stderr, "Error: Unknown option '%s'.\n", arg);
            std::fflush(stderr);
            print_usage();
            return rc_nomem;
        }
    }

    broker_listener &def = config->default_listener;
    if (config->listener_count > 0 && !def.host && def.port == 0) return check_tls_listeners(config, false);
    broker_listener *listener = append_listener(config);
    if (!listener) {
        mqtt3_log_write(log_err, "Error: Out of memory.");
        return rc_nomem;
    }
    listener->port = def.port ? def.port : default_port;
    listener->host = std::exchange(def.host, nullptr);  // the new listener owns it from here on
    listener->max_connections = def.max_connections;
    listener->protocol_versions = def.protocol_versions;
    for (char *broker_listener::*text : listener_tls_texts)
        listener->*text = std::exchange(def.*text, nullptr);
    listener->require_certificate = def.require_certificate;
    listener->use_identity_as_username = def.use_identity_as_username;
    listener->protocol = def.protocol;
    return check_tls_listeners(config, true);
}

// ---- the configuration file ----------------------------------------------------------------

namespace {

// What one read keeps besides the record; starts afresh with every read.
// Why a read stopped, for the line that says a reload changed nothing.
struct read_failure {
    int line;            // the rejected line, 0 when no line was at fault
    char keyword[64];    // its keyword, cut short if need be
    char file[256];      // the file of that line, cut short if need be; empty: the one named
    const char *reason;  // when no line was at fault, or null for the error number
    int error;
};

struct read_state {
    broker_config *config;
    read_failure *failure;  // where a line of an included file reports
    int depth;              // 0 for a file of the command line, 1 for one of its include_dir
    bool reload;
    char *cursor;           // the rest of the line being dispatched
    int bridge_index;       // the current bridge, -1 before the first connection line
    std::int32_t log_dest;  // bits from log_dest lines
    bool log_dest_seen;
    std::int32_t log_type;  // bits from log_type lines
    bool log_type_seen;
    const char *path;  // the file being read
    int line_number;   // of the line being dispatched, from 1
};

}  // namespace

// Where a reported line stands, so an operator finds it in the file.
static void report_where(const read_state &state) {
    mqtt3_log_write(log_err, "Error found at %s:%d.", state.path, state.line_number);
}

// ---- value rules ----

// The next word of the line; null, with the line reported, when there is none.
static const char *required_word(read_state &state, const char *name) {
    const char *word = next_piece(&state.cursor, ' ');
    if (!word) mqtt3_log_write(log_err, "Error: Empty %s value in configuration.", name);
    return word;
}

// A plain text setting: required, given once, copied.
static int text_rule(read_state &state, char **field, const char *name) {
    const char *value = required_word(state, name);
    if (!value) return rc_nomem;
    // The built-in default of user was not given by any file, so it is no duplicate.
    if (*field && *field != default_user) {
        mqtt3_log_write(log_err, "Error: Duplicate %s value in configuration.", name);
        return rc_nomem;
    }
    char *copy = mqtt3_mem_strdup(value);
    if (!copy) {
        mqtt3_log_write(log_err, "Error: Out of memory");
        return rc_nomem;
    }
    *field = copy;
    return rc_success;
}

static int invalid_number(const char *name, const char *value) {
    mqtt3_log_write(log_err, "Error: Invalid %s value (%s).", name, value);
    return rc_invalid;
}

// A whole number, required; the field is left alone when the value is none.
static int number_rule(read_state &state, int *field, const char *name) {
    const char *value = required_word(state, name);
    if (!value) return rc_nomem;
    if (!whole_number(value, field)) return invalid_number(name, value);
    return rc_success;
}

// Only the exact words count; any other word is a line in error, as a broker that read
// "allow_anonymous no" as nothing would stay open.
static int boolean_rule(read_state &state, bool *field, const char *name) {
    const char *value = required_word(state, name);
    if (!value) return rc_nomem;
    if (std::strcmp(value, "true") == 0 || std::strcmp(value, "1") == 0) {
        *field = true;
    } else if (std::strcmp(value, "false") == 0 || std::strcmp(value, "0") == 0) {
        *field = false;
    } else {
        mqtt3_log_write(log_err, "Error: Invalid %s value (%s).", name, value);
        return rc_invalid;
    }
    return rc_success;
}

static bool valid_port(int port) { return port >= 1 && port <= 65535; }

static int invalid_port(int port) {
    mqtt3_log_write(log_err, "Error: Invalid port value (%d).", port);
    return rc_invalid;
}

// A limit that only logs when its value is missing; a negative value becomes floor.
// A value that is no whole number is a line in error.
static int optional_limit(read_state &state, int *field, const char *name, int floor) {
    const char *value = required_word(state, name);
    if (!value) {
        report_where(state);
        return rc_success;
    }
    int number = 0;
    if (!whole_number(value, &number)) return invalid_number(name, value);
    *field = number < 0 ? floor : number;
    return rc_success;
}

// A number setting with a range; the value is stored before it is checked.
static int ranged_number(read_state &state, std::int32_t *field, const char *name, int low, int high) {
    int value = 0;
    if (const int rc = number_rule(state, &value, name)) return rc;
    *field = value;
    if (value < low || value > high) {
        mqtt3_log_write(log_err, "Error: Invalid %s value (%d).", name, value);
        return rc_invalid;
    }
    return rc_success;
}

// ---- plain settings ----

static int kw_acl_file(read_state &s, const char *keyword) {
    // On reload the file is read again on top of the reset, so a repeated line is no
    // duplicate: the last one wins.
    if (s.reload) {
        mqtt3_mem_free(s.config->acl_file);
        s.config->acl_file = nullptr;
    }
    return text_rule(s, &s.config->acl_file, keyword);
}

static int kw_clientid_prefixes(read_state &s, const char *keyword) {
    if (s.reload) {
        mqtt3_mem_free(s.config->clientid_prefixes);
        s.config->clientid_prefixes = nullptr;
    }
    return text_rule(s, &s.config->clientid_prefixes, keyword);
}

static int kw_password_file(read_state &s, const char *keyword) {
    if (s.reload) {
        mqtt3_mem_free(s.config->password_file);
        s.config->password_file = nullptr;
    }
    return text_rule(s, &s.config->password_file, keyword);
}

static int kw_allow_anonymous(read_state &s, const char *keyword) {
    return boolean_rule(s, &s.config->allow_anonymous, keyword);
}

static int kw_persistence(read_state &s, const char *keyword) {
    return boolean_rule(s, &s.config->persistence, keyword);
}

static int kw_autosave_interval(read_state &s, const char *keyword) {
    int value = 0;
    if (const int rc = number_rule(s, &value, keyword)) return rc;
    s.config->autosave_interval = value < 0 ? 0 : value;
    return rc_success;
}

// "pass", "none", or "interval" and the milliseconds between two syncs.
static int kw_persistence_sync(read_state &s, const char *keyword) {
    const char *mode = required_word(s, keyword);
    if (!mode) return rc_invalid;
    if (std::strcmp(mode, "pass") == 0) {
        s.config->persistence_sync = ps_pass;
    } else if (std::strcmp(mode, "none") == 0) {
        s.config->persistence_sync = ps_none;
    } else if (std::strcmp(mode, "interval") == 0) {
        s.config->persistence_sync = ps_interval;
        return ranged_number(s, &s.config->persistence_sync_interval, keyword, 1, 60000);
    } else {
        mqtt3_log_write(log_err, "Error: Invalid %s value (%s).", keyword, mode);
        return rc_invalid;
    }
    return rc_success;
}

static int kw_retry_interval(read_state &s, const char *keyword) {
    return ranged_number(s, &s.config->retry_interval, keyword, 1, 3600);
}

static int kw_store_clean_interval(read_state &s, const char *keyword) {
    return ranged_number(s, &s.config->store_clean_interval, keyword, 0, 65535);
}

static int kw_log_timestamp(read_state &s, const char *keyword) {
    return boolean_rule(s, &s.config->log_timestamp, keyword);
}

static int kw_sys_interval(read_state &s, const char *keyword) {
    return ranged_number(s, &s.config->sys_interval, keyword, 1, 65535);
}

static int kw_max_inflight_messages(read_state &s, const char *keyword) {
    return optional_limit(s, &s.config->max_inflight_messages, keyword, 0);
}

static int kw_max_queued_messages(read_state &s, const char *keyword) {
    return optional_limit(s, &s.config->max_queued_messages, keyword, 0);
}

static int kw_max_output_bytes(read_state &s, const char *keyword) {
    return optional_limit(s, &s.config->max_output_bytes, keyword, 0);
}

// A smaller limit would refuse an ordinary CONNECT with credentials and a will.
static constexpr int min_packet_size = 128;

static int kw_max_packet_size(read_state &s, const char *keyword) {
    return ranged_number(s, &s.config->max_packet_size, keyword, min_packet_size, kx_default_max_packet_size);
}

static int kw_receive_maximum(read_state &s, const char *keyword) {
    return ranged_number(s, &s.config->receive_maximum, keyword, 1, 65535);
}

static int kw_persistence_file(read_state &s, const char *keyword) {
    return text_rule(s, &s.config->persistence_file, keyword);
}

static int read_lines(read_state &state, const char *path);

// The names in dir that end in ".conf" (hidden ones left out), sorted byte by byte, in
// one heap block of pointers each followed by its text; null with *count 0 when there
// is none, and null with *count -1 when the directory cannot be read (errno set) or
// memory runs out.
static char **conf_files_in(const char *dir, int *count) {
    *count = -1;
    DIR *listing = opendir(dir);
    if (!listing) return nullptr;
    char **names = nullptr;
    int used = 0;
    int capacity = 0;
    bool failed = false;
    while (const dirent *entry = readdir(listing)) {
        const std::size_t length = std::strlen(entry->d_name);
        if (entry->d_name[0] == '.' || length <= 5 || std::strcmp(entry->d_name + length - 5, ".conf") != 0) continue;
        if (used == capacity) {
            capacity = capacity ? capacity * 2 : 8;
            auto *grown = static_cast<char **>(mqtt3_mem_realloc(names, sizeof(char *) * capacity));
            if (!grown) {
                failed = true;
                break;
            }
            names = grown;
        }
        names[used] = mqtt3_mem_strdup(entry->d_name);
        if (!names[used]) {
            failed = true;
            break;
        }
        used++;
    }
    closedir(listing);
    if (failed) {
        for (int i = 0; i < used; i++)
            mqtt3_mem_free(names[i]);
        mqtt3_mem_free(names);
        errno = ENOMEM;
        return nullptr;
    }
    std::sort(names, names + used, [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
    *count = used;
    return names;
}

// Every "*.conf" of the directory, in name order, read as if its lines stood here; at
// start-up and at each reload, so that settings kept there outlive package upgrades of
// the main file. An included file includes nothing further.
static int kw_include_dir(read_state &s, const char *keyword) {
    const char *dir = required_word(s, keyword);
    if (!dir) return rc_invalid;
    if (s.depth > 0) {
        mqtt3_log_write(log_err, "Error: include_dir in an included file (%s).", dir);
        return rc_invalid;
    }
    int count = 0;
    char **names = conf_files_in(dir, &count);
    if (count < 0) {
        mqtt3_log_write(log_err, "Error: Unable to open directory %s: %s.", dir, std::strerror(errno));
        return rc_invalid;
    }
    int rc = rc_success;
    const std::size_t dir_length = std::strlen(dir);
    for (int i = 0; i < count; i++) {
        const std::size_t length = dir_length + 1 + std::strlen(names[i]) + 1;
        auto *path = static_cast<char *>(mqtt3_mem_malloc(length));
        if (!path) {
            rc = rc_nomem;
        } else if (rc == rc_success) {
            std::snprintf(path, length, "%s/%s", dir, names[i]);
            s.depth++;
            rc = read_lines(s, path);
            s.depth--;
            // A file that could not be read at all makes the include line the one at
            // fault; a reload says why here, as a start-up has already.
            if (rc != rc_success && s.failure->line == 0 && s.reload) {
                mqtt3_log_write(log_err, "Error: Unable to open %s: %s.", path,
                                s.failure->reason ? s.failure->reason : std::strerror(s.failure->error));
            }
        }
        mqtt3_mem_free(path);
        mqtt3_mem_free(names[i]);
    }
    mqtt3_mem_free(names);
    return rc;
}

static int kw_persistence_location(read_state &s, const char *keyword) {
    return text_rule(s, &s.config->persistence_location, keyword);
}

static int kw_pid_file(read_state &s, const char *keyword) { return text_rule(s, &s.config->pid_file, keyword); }

static int kw_user(read_state &s, const char *keyword) { return text_rule(s, &s.config->user, keyword); }

static int kw_bind_address(read_state &s, const char *) {
    return text_rule(s, &s.config->default_listener.host, "default listener bind_address");
}

static int kw_port(read_state &s, const char *keyword) {
    if (s.config->default_listener.port) {
        mqtt3_log_write(log_warning,
                        "Warning: Default listener port specified multiple times. Only the latest will be used.");
    }
    int port = 0;
    if (const int rc = number_rule(s, &port, keyword)) return rc;
    if (!valid_port(port)) return invalid_port(port);
    s.config->default_listener.port = static_cast<std::uint16_t>(port);
    return rc_success;
}

// One word per line; "none" forgets the words collected so far.
static int log_word(read_state &s, const char *keyword, std::int32_t *bits, bool *seen, bool empty_is_error,
                    const std::pair<const char *, std::int32_t> (&words)[5]) {
    const char *value = required_word(s, keyword);
    if (!value) return empty_is_error ? rc_invalid : rc_success;
    if (std::strcmp(value, "none") == 0) {
        *bits = 0;
        *seen = true;
        return rc_success;
    }
    for (const auto &word : words) {
        if (word.first && std::strcmp(value, word.first) == 0) {
            *bits |= word.second;
            *seen = true;
            return rc_success;
        }
    }
    mqtt3_log_write(log_err, "Error: Invalid %s value (%s).", keyword, value);
    return rc_invalid;
}

static int kw_log_dest(read_state &s, const char *keyword) {
    static const std::pair<const char *, std::int32_t> words[5] = {
        {"syslog", dest_syslog}, {"stdout", dest_stdout}, {"stderr", dest_stderr}, {"topic", dest_topic}, {nullptr, 0}};
    return log_word(s, keyword, &s.log_dest, &s.log_dest_seen, true, words);
}

static int kw_log_type(read_state &s, const char *keyword) {
    static const std::pair<const char *, std::int32_t> words[5] = {{"information", log_info},
                                                                   {"notice", log_notice},
                                                                   {"warning", log_warning},
                                                                   {"error", log_err},
                                                                   {"debug", log_debug}};
    return log_word(s, keyword, &s.log_type, &s.log_type_seen, false, words);
}

// ---- the listener block ----

static int kw_listener(read_state &s, const char *keyword) {
    const char *port_text = required_word(s, keyword);
    if (!port_text) return rc_invalid;
    // Checked before the listener is appended, so every listener in the record has a
    // usable port even after a failed read.
    int port = 0;
    if (!whole_number(port_text, &port)) return invalid_number("port", port_text);
    if (!valid_port(port)) return invalid_port(port);
    const char *host = next_piece(&s.cursor, ' ');
    char *host_copy = nullptr;
    if (host && !(host_copy = mqtt3_mem_strdup(host))) {
        mqtt3_log_write(log_err, "Error: Out of memory.");
        return rc_nomem;
    }
    broker_listener *listener = append_listener(s.config);
    if (!listener) {
        mqtt3_mem_free(host_copy);
        mqtt3_log_write(log_err, "Error: Out of memory.");
        return rc_nomem;
    }
    listener->port = static_cast<std::uint16_t>(port);
    listener->host = host_copy;
    listener->max_connections = -1;
    return rc_success;
}

static int kw_mount_point(read_state &s, const char *keyword) {
    if (s.config->listener_count == 0) {
        mqtt3_log_write(log_err,
                        "Error: You must use create a listener before using the mount_point option in the "
                        "configuration file.");
        return rc_invalid;
    }
    return text_rule(s, &s.config->listeners[s.config->listener_count - 1].mount_point, keyword);
}

static int kw_max_connections(read_state &s, const char *keyword) {
    broker_config *config = s.config;
    broker_listener *listener =
        config->listener_count > 0 ? &config->listeners[config->listener_count - 1] : &config->default_listener;
    return optional_limit(s, &listener->max_connections, keyword, -1);
}

// The words of the protocol levels in the configuration, with the listener bit and
// the level of each.
struct protocol_word {
    const char *word;
    std::uint8_t bit;
    protocol_level level;
};
static constexpr protocol_word protocol_words[] = {
    {"3.1", pv_mqtt31, proto_mqtt31},
    {"3.1.1", pv_mqtt311, proto_mqtt311},
    {"5", pv_mqtt5, proto_mqtt5},
};

static const protocol_word *find_protocol_word(const char *value) {
    for (const protocol_word &entry : protocol_words) {
        if (std::strcmp(value, entry.word) == 0) return &entry;
    }
    mqtt3_log_write(log_err, "Error: Invalid protocol version (%s).", value);
    return nullptr;
}

// One or more levels the current listener accepts (the default listener before any
// listener line); each line replaces what an earlier one said.
static int kw_protocol_versions(read_state &s, const char *keyword) {
    broker_config *config = s.config;
    broker_listener *listener =
        config->listener_count > 0 ? &config->listeners[config->listener_count - 1] : &config->default_listener;
    std::uint8_t versions = 0;
    while (const char *value = next_piece(&s.cursor, ' ')) {
        const protocol_word *entry = find_protocol_word(value);
        if (!entry) return rc_invalid;
        versions |= entry->bit;
    }
    if (!versions) {
        mqtt3_log_write(log_err, "Error: Empty %s value in configuration.", keyword);
        return rc_invalid;
    }
    listener->protocol_versions = versions;
    return rc_success;
}

// ---- a listener's transport ----

// The listener the next transport line sets: the last listener, or the default one
// before any listener line.
static broker_listener *current_listener(read_state &s) {
    broker_config *config = s.config;
    return config->listener_count > 0 ? &config->listeners[config->listener_count - 1] : &config->default_listener;
}

// Notes where this TLS line of the listener stands, for check_tls_listeners; the first
// certfile or keyfile line takes the place of the lines before it, as the one to name
// when its partner is missing.
static int note_tls_line(read_state &s, broker_listener *listener, bool key_pair) {
    if (listener->tls_origin && !key_pair) return rc_success;
    const char *file = s.config->config_file;
    const int length = std::snprintf(nullptr, 0, "%s:%d", file, s.line_number);
    auto *origin = static_cast<char *>(mqtt3_mem_malloc(static_cast<std::size_t>(length) + 1));
    if (!origin) {
        mqtt3_log_write(log_err, "Error: Out of memory.");
        return rc_nomem;
    }
    std::snprintf(origin, static_cast<std::size_t>(length) + 1, "%s:%d", file, s.line_number);
    mqtt3_mem_free(listener->tls_origin);
    listener->tls_origin = origin;
    return rc_success;
}

// A TLS text setting of the current listener: required, given once, copied.
static int tls_text(read_state &s, char *broker_listener::*field, const char *keyword) {
    broker_listener *listener = current_listener(s);
    // A second certfile or keyfile line is a duplicate, refused below; only the first
    // of the pair is noted.
    const bool first_of_pair = (field == &broker_listener::certfile || field == &broker_listener::keyfile) &&
                               !listener->certfile && !listener->keyfile;
    if (const int rc = text_rule(s, &(listener->*field), keyword)) return rc;
    return note_tls_line(s, listener, first_of_pair);
}

static int tls_boolean(read_state &s, bool broker_listener::*field, const char *keyword) {
    broker_listener *listener = current_listener(s);
    if (const int rc = boolean_rule(s, &(listener->*field), keyword)) return rc;
    return note_tls_line(s, listener, false);
}

static int kw_cafile(read_state &s, const char *keyword) { return tls_text(s, &broker_listener::cafile, keyword); }
static int kw_capath(read_state &s, const char *keyword) { return tls_text(s, &broker_listener::capath, keyword); }
static int kw_certfile(read_state &s, const char *keyword) { return tls_text(s, &broker_listener::certfile, keyword); }
static int kw_keyfile(read_state &s, const char *keyword) { return tls_text(s, &broker_listener::keyfile, keyword); }
static int kw_ciphers(read_state &s, const char *keyword) { return tls_text(s, &broker_listener::ciphers, keyword); }
static int kw_require_certificate(read_state &s, const char *keyword) {
    return tls_boolean(s, &broker_listener::require_certificate, keyword);
}
static int kw_use_identity_as_username(read_state &s, const char *keyword) {
    return tls_boolean(s, &broker_listener::use_identity_as_username, keyword);
}

// The lowest TLS version a listener accepts, checked here so that a typo stops the
// start-up at its line.
static int kw_tls_version(read_state &s, const char *keyword) {
    broker_listener *listener = current_listener(s);
    if (const int rc = tls_text(s, &broker_listener::tls_version, keyword)) return rc;
    if (std::strcmp(listener->tls_version, "tlsv1.2") == 0 || std::strcmp(listener->tls_version, "tlsv1.3") == 0) {
        return rc_success;
    }
    mqtt3_log_write(log_err, "Error: Invalid tls_version value (%s).", listener->tls_version);
    return rc_invalid;
}

static int kw_protocol(read_state &s, const char *keyword) {
    const char *value = required_word(s, keyword);
    if (!value) return rc_invalid;
    if (std::strcmp(value, "mqtt") == 0) {
        current_listener(s)->protocol = lp_mqtt;
    } else if (std::strcmp(value, "websockets") == 0) {
        current_listener(s)->protocol = lp_websockets;
    } else if (std::strcmp(value, "http") == 0) {
        current_listener(s)->protocol = lp_http;
    } else {
        mqtt3_log_write(log_err, "Error: Invalid protocol value (%s).", value);
        return rc_invalid;
    }
    return rc_success;
}

// ---- the bridge block ----

static int invalid_bridge() {
    mqtt3_log_write(log_err, "Error: Invalid bridge configuration.");
    return rc_invalid;
}

static bridge_config *current_bridge(read_state &s) {
    return s.bridge_index < 0 ? nullptr : &s.config->bridges[s.bridge_index];
}

static int kw_connection(read_state &s, const char *keyword) {
    const char *name = required_word(s, keyword);
    if (!name) return rc_invalid;
    broker_config *config = s.config;
    const auto count = static_cast<std::size_t>(config->bridge_count);
    auto *grown = static_cast<bridge_config *>(mqtt3_mem_realloc(config->bridges, sizeof(bridge_config) * (count + 1)));
    if (!grown) {
        mqtt3_log_write(log_err, "Error: Out of memory.");
        return rc_nomem;
    }
    config->bridges = grown;
    char *copy = mqtt3_mem_strdup(name);
    if (!copy) {
        mqtt3_log_write(log_err, "Error: Out of memory.");
        return rc_nomem;
    }
    bridge_config &bridge = grown[count];
    bridge = bridge_config{};
    bridge.name = copy;
    bridge.keepalive = 60;
    config->bridge_count++;
    s.bridge_index = static_cast<int>(count);
    return rc_success;
}

static int kw_address(read_state &s, const char *) {
    bridge_config *bridge = current_bridge(s);
    if (!bridge || bridge->address) return invalid_bridge();
    char *value = next_piece(&s.cursor, ' ');
    if (!value) {
        mqtt3_log_write(log_err, "Error: Empty address value in configuration.");
        return rc_invalid;
    }
    const char *host = next_piece(&value, ':');
    if (!host) return rc_success;  // only colons: the check at the end rejects the bridge
    const char *port_text = next_piece(&value, ':');
    bridge->address = mqtt3_mem_strdup(host);
    if (!bridge->address) {
        mqtt3_log_write(log_err, "Error: Out of memory.");
        return rc_nomem;
    }
    if (!port_text) {
        bridge->port = default_port;
        return rc_success;
    }
    int port = 0;
    if (!whole_number(port_text, &port)) return invalid_number("port", port_text);
    if (!valid_port(port)) return invalid_port(port);
    bridge->port = static_cast<std::uint16_t>(port);
    return rc_success;
}

// clientid, username and password: required, once per bridge, copied.
static int bridge_text(read_state &s, char *bridge_config::*field, const char *keyword) {
    bridge_config *bridge = current_bridge(s);
    if (!bridge) return invalid_bridge();
    const char *value = required_word(s, keyword);
    if (!value) return rc_invalid;
    if (bridge->*field) {
        mqtt3_log_write(log_err, "Error: Duplicate %s value in bridge configuration.", keyword);
        return rc_invalid;
    }
    bridge->*field = mqtt3_mem_strdup(value);
    if (!(bridge->*field)) {
        mqtt3_log_write(log_err, "Error: Out of memory");
        return rc_nomem;
    }
    return rc_success;
}

static int kw_clientid(read_state &s, const char *keyword) { return bridge_text(s, &bridge_config::clientid, keyword); }

static int kw_username(read_state &s, const char *keyword) { return bridge_text(s, &bridge_config::username, keyword); }

static int kw_password(read_state &s, const char *keyword) { return bridge_text(s, &bridge_config::password, keyword); }

static int kw_bridge_cafile(read_state &s, const char *keyword) {
    return bridge_text(s, &bridge_config::tls_cafile, keyword);
}

static int kw_bridge_capath(read_state &s, const char *keyword) {
    return bridge_text(s, &bridge_config::tls_capath, keyword);
}

static int kw_bridge_certfile(read_state &s, const char *keyword) {
    return bridge_text(s, &bridge_config::tls_certfile, keyword);
}

static int kw_bridge_keyfile(read_state &s, const char *keyword) {
    return bridge_text(s, &bridge_config::tls_keyfile, keyword);
}

static int kw_bridge_insecure(read_state &s, const char *keyword) {
    bridge_config *bridge = current_bridge(s);
    if (!bridge) return invalid_bridge();
    return boolean_rule(s, &bridge->tls_insecure, keyword);
}

// The TLS settings of a bridge that would not do what they say: a certificate without
// its key, or TLS settings without the CA that turns TLS on, which would otherwise
// leave the bridge on plain TCP unnoticed. True when they are sound.
static bool bridge_tls_sound(const bridge_config &bridge) {
    if (!bridge.tls_certfile != !bridge.tls_keyfile) {
        mqtt3_log_write(log_err, "Error: Bridge %s: bridge_certfile and bridge_keyfile must be given together.",
                        bridge.name);
        return false;
    }
    if (!bridge.tls_cafile && !bridge.tls_capath && (bridge.tls_certfile || bridge.tls_insecure)) {
        mqtt3_log_write(log_err, "Error: Bridge %s: TLS settings without bridge_cafile or bridge_capath.", bridge.name);
        return false;
    }
    return true;
}

static int kw_cleansession(read_state &s, const char *keyword) {
    bridge_config *bridge = current_bridge(s);
    if (!bridge) return invalid_bridge();
    return boolean_rule(s, &bridge->clean_session, keyword);
}

static int kw_bridge_protocol_version(read_state &s, const char *keyword) {
    bridge_config *bridge = current_bridge(s);
    if (!bridge) return invalid_bridge();
    const char *value = required_word(s, keyword);
    if (!value) return rc_invalid;
    const protocol_word *entry = find_protocol_word(value);
    if (!entry) return rc_invalid;
    bridge->protocol = entry->level;
    return rc_success;
}

static int kw_keepalive_interval(read_state &s, const char *keyword) {
    bridge_config *bridge = current_bridge(s);
    if (!bridge) return invalid_bridge();
    int value = 0;
    if (const int rc = number_rule(s, &value, keyword)) return rc;
    if (value <= 4) {
        mqtt3_log_write(log_notice, "keepalive interval too low, using 5 seconds.");
        value = 5;
    }
    bridge->keepalive = value;
    return rc_success;
}

static int kw_restart_timeout(read_state &s, const char *keyword) {
    bridge_config *bridge = current_bridge(s);
    if (!bridge) return invalid_bridge();
    return ranged_number(s, &bridge->restart_timeout, keyword, 1, 86400);
}

// A bridge's own limit for its message list, read like the global one (a negative
// value is 0, no limit); without the line the global limit applies.
static int bridge_limit(read_state &s, std::int32_t bridge_config::*limit, bool bridge_config::*set,
                        const char *keyword) {
    bridge_config *bridge = current_bridge(s);
    if (!bridge) return invalid_bridge();
    int value = -1;
    if (const int rc = optional_limit(s, &value, keyword, 0)) return rc;
    if (value < 0) return rc_success;  // the empty value was reported
    bridge->*limit = value;
    bridge->*set = true;
    return rc_success;
}

static int kw_bridge_max_inflight_messages(read_state &s, const char *keyword) {
    return bridge_limit(s, &bridge_config::inflight_limit, &bridge_config::inflight_set, keyword);
}

static int kw_bridge_max_queued_messages(read_state &s, const char *keyword) {
    return bridge_limit(s, &bridge_config::queue_limit, &bridge_config::queue_set, keyword);
}

static int kw_topic(read_state &s, const char *keyword) {
    bridge_config *bridge = current_bridge(s);
    if (!bridge) return invalid_bridge();
    const char *pattern = required_word(s, keyword);
    if (!pattern) return rc_invalid;
    const auto count = static_cast<std::size_t>(bridge->topic_count);
    auto *grown = static_cast<bridge_topic *>(mqtt3_mem_realloc(bridge->topics, sizeof(bridge_topic) * (count + 1)));
    if (!grown) {
        mqtt3_log_write(log_err, "Error: Out of memory");
        return rc_nomem;
    }
    bridge->topics = grown;
    char *copy = mqtt3_mem_strdup(pattern);
    if (!copy) {
        mqtt3_log_write(log_err, "Error: Out of memory");
        return rc_nomem;
    }
    bridge_topic &topic = grown[count];
    topic.topic = copy;
    topic.direction = bd_out;
    bridge->topic_count++;

    const char *direction = next_piece(&s.cursor, ' ');
    if (!direction) return rc_success;
    if (strcasecmp(direction, "out") == 0) {
        topic.direction = bd_out;
    } else if (strcasecmp(direction, "in") == 0) {
        topic.direction = bd_in;
    } else if (strcasecmp(direction, "both") == 0) {
        topic.direction = bd_both;
    } else {
        mqtt3_log_write(log_err, "Error: Invalid bridge topic direction '%s'.", direction);
        return rc_invalid;
    }
    return rc_success;
}

// Options of the other broker are recognised so that its files fail gently.
static int kw_unsupported(read_state &, const char *keyword) {
    mqtt3_log_write(log_warning, "Warning: Unsupported zimb configuration option \"%s\".", keyword);
    return rc_success;
}

// ---- dispatch ----

namespace {
struct keyword_entry {
    const char *name;
    bool skipped_on_reload;  // the line is recognised and ignored by a reload
    int (*apply)(read_state &, const char *keyword);
};
}  // namespace

static const keyword_entry keywords[] = {
    {"acl_file", false, kw_acl_file},
    {"address", true, kw_address},
    {"addresses", true, kw_address},
    {"allow_anonymous", false, kw_allow_anonymous},
    {"autosave_interval", false, kw_autosave_interval},
    {"bind_address", true, kw_bind_address},
    {"bridge_cafile", true, kw_bridge_cafile},
    {"bridge_capath", true, kw_bridge_capath},
    {"bridge_certfile", true, kw_bridge_certfile},
    {"bridge_insecure", true, kw_bridge_insecure},
    {"bridge_keyfile", true, kw_bridge_keyfile},
    {"cafile", true, kw_cafile},
    {"capath", true, kw_capath},
    {"certfile", true, kw_certfile},
    {"ciphers", true, kw_ciphers},
    {"bridge_max_inflight_messages", true, kw_bridge_max_inflight_messages},
    {"bridge_max_queued_messages", true, kw_bridge_max_queued_messages},
    {"bridge_protocol_version", true, kw_bridge_protocol_version},
    {"clientid", true, kw_clientid},
    {"cleansession", true, kw_cleansession},
    {"clientid_prefixes", false, kw_clientid_prefixes},
    {"connection", true, kw_connection},
    {"keepalive_interval", true, kw_keepalive_interval},
    {"keyfile", true, kw_keyfile},
    {"listener", true, kw_listener},
    {"include_dir", false, kw_include_dir},
    {"log_dest", false, kw_log_dest},
    {"log_timestamp", true, kw_log_timestamp},
    {"log_type", false, kw_log_type},
    {"max_connections", true, kw_max_connections},
    {"max_inflight_messages", false, kw_max_inflight_messages},
    {"max_output_bytes", false, kw_max_output_bytes},
    {"max_packet_size", true, kw_max_packet_size},
    {"max_queued_messages", false, kw_max_queued_messages},
    {"mount_point", true, kw_mount_point},
    {"password", true, kw_password},
    {"password_file", false, kw_password_file},
    {"persistence", false, kw_persistence},
    {"retained_persistence", false, kw_persistence},
    {"persistence_file", true, kw_persistence_file},
    {"persistence_location", true, kw_persistence_location},
    {"persistence_sync", true, kw_persistence_sync},
    {"pid_file", true, kw_pid_file},
    {"protocol", true, kw_protocol},
    {"protocol_versions", true, kw_protocol_versions},
    {"receive_maximum", true, kw_receive_maximum},
    {"require_certificate", true, kw_require_certificate},
    {"port", true, kw_port},
    {"restart_timeout", true, kw_restart_timeout},
    {"retry_interval", false, kw_retry_interval},
    {"store_clean_interval", false, kw_store_clean_interval},
    {"sys_interval", false, kw_sys_interval},
    {"tls_version", true, kw_tls_version},
    {"topic", true, kw_topic},
    {"use_identity_as_username", true, kw_use_identity_as_username},
    {"user", true, kw_user},
    {"username", true, kw_username},
    {"autosave_on_changes", false, kw_unsupported},
    {"connection_messages", false, kw_unsupported},
    {"trace_level", false, kw_unsupported},
    {"idle_timeout", false, kw_unsupported},
    {"notifications", false, kw_unsupported},
    {"notification_topic", false, kw_unsupported},
    {"round_robin", false, kw_unsupported},
    {"start_type", false, kw_unsupported},
    {"threshold", false, kw_unsupported},
    {"try_private", false, kw_unsupported},
    {"ffdc_output", false, kw_unsupported},
    {"max_log_entries", false, kw_unsupported},
    {"trace_output", false, kw_unsupported},
};

// One line without its line ending; 0 when it was applied, skipped or only reported.
static int dispatch_line(read_state &state, char *line) {
    state.cursor = line;
    const char *keyword = next_piece(&state.cursor, ' ');
    if (!keyword) return rc_success;
    for (const keyword_entry &entry : keywords) {
        if (std::strcmp(keyword, entry.name) != 0) continue;
        if (state.reload && entry.skipped_on_reload) return rc_success;
        return entry.apply(state, keyword);
    }
    mqtt3_log_write(log_err, "Error: Unknown configuration variable \"%s\".", keyword);
    return rc_invalid;
}

// The persistence path is the location, used as a plain prefix, followed by the file name.
// The path it replaces is not freed here: the record being read shares it until the end.
static int derive_persistence_path(broker_config *config) {
    if (!config->persistence_file) {
        config->persistence_file = mqtt3_mem_strdup(default_persistence_file);
        if (!config->persistence_file) return rc_nomem;
    }
    const char *location = config->persistence_location ? config->persistence_location : "";
    const std::size_t location_length = std::strlen(location);
    const std::size_t file_length = std::strlen(config->persistence_file);
    auto *path = static_cast<char *>(mqtt3_mem_malloc(location_length + file_length + 1));
    if (!path) return rc_nomem;
    std::memcpy(path, location, location_length);
    std::memcpy(path + location_length, config->persistence_file, file_length + 1);
    config->persistence_filepath = path;
    return rc_success;
}

// Reads the whole file at path into config, which is the caller's scratch copy of the record.
// Reads the lines of the file at path into the state's record: a file of the command
// line, or one of an include_dir, whose lines then count as the including line's.
static int read_lines(read_state &state, const char *path) {
    read_failure *failure = state.failure;
    line_file file(path);
    if (!file.is_open()) {
        failure->error = errno;
        // A reload says so in its own line, which names the file too.
        if (!state.reload)
            mqtt3_log_write(log_err, "Error: Unable to open %s: %s.", path, std::strerror(failure->error));
        return rc_nomem;  // the caller says so too
    }
    const char *const outer_path = state.path;
    const int outer_line = state.line_number;
    state.path = path;
    state.line_number = 0;
    int rc = rc_success;
    for (;;) {
        const line_result got = file.next();
        if (got == line_nomem) {
            mqtt3_log_write(log_err, "Error: Out of memory.");
            failure->reason = "out of memory";
            rc = rc_nomem;
            break;
        }
        if (got == line_unreadable) {  // unreadable like unopenable: the caller says so
            failure->error = errno;
            rc = rc_nomem;
            break;
        }
        if (got == line_end) break;
        char *line = file.text();
        state.line_number++;
        // An empty line is the one whose first character was its line feed.
        if (line[0] == '#' || line[0] == '\r' || line[0] == '\0') continue;
        std::size_t length = std::strlen(line);
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
            line[--length] = '\0';
        if ((rc = dispatch_line(state, line)) != rc_success) {
            // A line of an included file has reported itself already.
            if (failure->line == 0) {
                failure->line = state.line_number;
                std::snprintf(failure->keyword, sizeof(failure->keyword), "%s", line + std::strspn(line, " "));
                std::snprintf(failure->file, sizeof(failure->file), "%s", path);
                report_where(state);
            }
            break;
        }
    }
    state.path = outer_path;
    state.line_number = outer_line;
    return rc;
}

// Reads the whole file at path into config, which is the caller's scratch copy of the record.
static int read_into(broker_config *config, const char *path, bool reload, read_failure *failure) {
    read_state state{};
    state.config = config;
    state.failure = failure;
    state.reload = reload;
    state.bridge_index = -1;
    if (const int rc = read_lines(state, path); rc != rc_success) return rc;

    if (config->persistence && derive_persistence_path(config) != rc_success) {
        failure->reason = "out of memory";
        return rc_nomem;
    }
    if (!config->user) config->user = default_user;
    for (int i = 0; i < config->bridge_count; i++) {
        const bridge_config &bridge = config->bridges[i];
        if (!bridge.name || !bridge.address || bridge.port == 0 || bridge.topic_count < 1) {
            failure->reason = "invalid bridge configuration";
            return invalid_bridge();
        }
        if (!bridge_tls_sound(bridge)) {
            failure->reason = "invalid bridge configuration";
            return rc_invalid;
        }
    }
    if (state.log_dest_seen) config->log_dest = state.log_dest;
    if (state.log_type_seen) config->log_type = state.log_type;
    return rc_success;
}

// Adds config_file to the files a reload reads again. rc_nomem leaves the list as it was.
static int remember_config_file(broker_config *config) {
    const auto count = static_cast<std::size_t>(config->config_file_count);
    auto *grown = static_cast<char **>(mqtt3_mem_realloc(config->config_files, sizeof(char *) * (count + 1)));
    if (!grown) return rc_nomem;
    config->config_files = grown;
    grown[count] = mqtt3_mem_strdup(config->config_file);
    if (!grown[count]) return rc_nomem;
    config->config_file_count++;
    return rc_success;
}

int mqtt3_config_read(broker_config *config, bool reload) {
    KX_ASSERT(config);
    if (!config->config_file) return rc_success;
    if (!reload && remember_config_file(config) != rc_success) {
        mqtt3_log_write(log_err, "Error: Out of memory.");
        return rc_nomem;
    }

    // The file is read into a copy of the record, which the record becomes only once the
    // whole file was read: a reload of a moved file or of a line in error keeps every
    // setting in force rather than the defaults. The copy shares the record's arrays,
    // which no line a reload reads can touch. A reload reads every file of the start-up
    // in turn, as the start-up did, so that the later ones still have the last word.
    broker_config scratch = *config;
    if (reload) set_reloadable_defaults(&scratch);
    read_failure failure{};
    char *const *paths = reload && config->config_file_count ? config->config_files : &config->config_file;
    const int path_count = reload && config->config_file_count ? config->config_file_count : 1;
    const char *path = nullptr;
    int rc = rc_success;
    for (int i = 0; i < path_count && rc == rc_success; i++) {
        path = paths[i];
        // Each file ends by deriving the persistence path; one that an earlier file of
        // this read derived is made again.
        if (scratch.persistence_filepath != config->persistence_filepath) {
            mqtt3_mem_free(scratch.persistence_filepath);
            scratch.persistence_filepath = config->persistence_filepath;
        }
        rc = read_into(&scratch, path, reload, &failure);
    }
    // A failed start-up read keeps what it read: the broker stops on it anyway.
    if (rc == rc_success || !reload) {
        release_texts_not_in(config, &scratch);
        *config = scratch;
        return rc;
    }
    KX_ASSERT(scratch.listeners == config->listeners && scratch.bridges == config->bridges);
    release_texts_not_in(&scratch, config);
    if (failure.line) {
        mqtt3_log_write(log_err, "Error: Configuration not reloaded from %s: line %d (%s) rejected.",
                        failure.file[0] ? failure.file : path, failure.line, failure.keyword);
    } else {
        mqtt3_log_write(log_err, "Error: Configuration not reloaded from %s: %s.", path,
                        failure.reason ? failure.reason : std::strerror(failure.error));
    }
    return rc;
}
