// kestrelix-db: shows what a persistence file holds and checks that the broker can
// read it back. Both commands load the file with the broker's own restore, so they
// accept exactly what a start-up accepts and stop where it would stop, with its reason:
// a file of version 4 is checked whole against its checksum, and a damaged one is
// named with the offset of the damage. The journal beside the file is replayed over it
// as start-up replays it, writing nothing: a damaged frame is named with its offset, a
// torn tail is reported and left as it is.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "broker_state.h"
#include "conf.h"
#include "context.h"
#include "database.h"
#include "journal.h"
#include "memory.h"
#include "persist.h"
#include "subs.h"

namespace {

// Caps the payload bytes shown for each message. The payload length is printed separately and in
// full, so a shortened preview can be told from a short payload.
constexpr std::size_t preview_length = 32;

void usage() {
    std::fputs(
        "Usage: kestrelix-db dump [--json] FILE\n"
        "       kestrelix-db check FILE\n"
        "\n"
        " dump  : print the header, stored messages, client sessions with their messages,\n"
        "         subscriptions and retained slots.\n"
        " check : read the file as the broker's start-up does, checksum included; exit 0 when it\n"
        "         would start.\n"
        "Both replay FILE.journal over the file, as start-up does, and say what it added.\n",
        stderr);
}

// What the header and the configuration chunk say; the restore keeps only the serial.
struct header_info {
    bool present = false;  // no file: a journal alone
    // Stays 0 when the header could not be read again, for instance because the open failed.
    std::uint32_t version = 0;
    // The printers test this field alone before showing both configuration values, which holds
    // because read_header sets shutdown and id_width together or not at all.
    int shutdown = -1;  // -1: no configuration chunk first
    int id_width = -1;
};

// Joins four bytes, most significant first: 00 00 01 02 gives 258. Each byte is widened to an
// unsigned 32-bit value before its shift, because a first byte of 0x80 or more moved up 24 places
// would not fit a signed int.
std::uint32_t be32(const std::uint8_t *bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           bytes[3];
}

// Called only after the restore accepted the file, so the header is there; the
// configuration chunk is read when it comes first and is long enough.
header_info read_header(const char *path) {
    header_info info;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return info;
    info.present = true;
    std::uint8_t bytes[23 + 6 + 2];
    const ssize_t got = ::read(fd, bytes, sizeof(bytes));
    ::close(fd);
    if (got >= 23) info.version = be32(bytes + 19);
    if (got == static_cast<ssize_t>(sizeof(bytes)) && bytes[23] == 0 && bytes[24] == chunk_cfg &&
        be32(bytes + 25) >= 2) {
        info.shutdown = bytes[29];
        info.id_width = bytes[30];
    }
    return info;
}

// What the state holds, before and after the journal's frames.
struct state_counts {
    int messages = 0;
    int sessions = 0;
    int subscriptions = 0;
    int retained = 0;
};

state_counts count_state() {
    state_counts counts;
    counts.messages = db.store_count;
    (void)mqtt3_db_session_count(&db, &counts.sessions);  // it fails only without db
    counts.subscriptions = mqtt3_sub_count();
    counts.retained = mqtt3_retained_count();
    return counts;
}

// The journal beside the file, as the check found it.
struct journal_report {
    std::string path;
    kx_journal_summary summary{};
    state_counts before;  // what the file alone held
};

// The journal's line of check and of the text dump: what was found, what it replayed,
// and what the state held before it.
void print_journal(const journal_report &report) {
    const std::string &path = report.path;
    const kx_journal_summary &journal = report.summary;
    const state_counts &before = report.before;
    if (!journal.present) {
        std::printf("journal %s: none\n", path.c_str());
        return;
    }
    if (!journal.replayed) {
        std::printf("journal %s: generation %" PRIu64 ", older than the file, which holds all of it: left out\n",
                    path.c_str(), journal.generation);
        return;
    }
    std::printf("journal %s: generation %" PRIu64 ", %" PRIu64
                " frames replayed over %d messages, %d sessions, %d subscriptions, %d retained messages",
                path.c_str(), journal.generation, journal.frames, before.messages, before.sessions,
                before.subscriptions, before.retained);
    if (journal.good_length < journal.length) {
        std::printf("; a torn tail at offset %" PRIu64 ", never acknowledged, which the next start cuts off",
                    journal.good_length);
    }
    std::printf("\n");
}

// These names appear in both the text and the JSON output, so renaming one changes what a reader
// of either form sees. A state without a case here prints as "invalid" and does not stop the dump.
const char *state_name(message_state state) {
    switch (state) {
        case ms_publish0_due: return "publish0_due";
        case ms_publish1_due: return "publish1_due";
        case ms_puback_awaited: return "puback_awaited";
        case ms_publish2_due: return "publish2_due";
        case ms_pubrec_awaited: return "pubrec_awaited";
        case ms_pubrel_due: return "pubrel_due";
        case ms_pubrel_awaited: return "pubrel_awaited";
        case ms_pubcomp_due: return "pubcomp_due";
        case ms_pubcomp_awaited: return "pubcomp_awaited";
        case ms_pubrec_due: return "pubrec_due";
        case ms_held: return "held";
        default: return "invalid";
    }
}

// Copies at most the first 32 payload bytes and puts a dot for each one outside printable ASCII:
// the bytes 48 69 0A become "Hi.". The loop goes by payload_len, not by a terminator, so a zero
// byte in the payload shows as a dot and does not end the preview.
std::string preview(const stored_message *stored) {
    std::string text;
    const std::size_t shown = std::min<std::size_t>(stored->payload_len, preview_length);
    for (std::size_t i = 0; i < shown; i++) {
        const unsigned char c = stored->payload[i];
        text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
    }
    return text;
}

// The length of the UTF-8 character at text[at], or 0 when the bytes there are not one
// (a stray continuation byte, a cut or overlong sequence, a surrogate, past U+10FFFF).
std::size_t utf8_length_at(const std::string &text, std::size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (at + length > text.size() || !kx_utf8_valid(text.data() + at, length, true)) return 0;
    return length;
}

// A name as a quoted string that is safe on a terminal and forges no line or field:
// printable UTF-8 as it is; a quote, a backslash and the usual control characters as
// C escapes (\" \\ \n \r \t). In the text output any other byte below 0x20, 0x7F and
// a byte that is not part of a UTF-8 character are \xXX, and a C1 control character is
// \u00XX. JSON has no byte escape: there every one of these is \u00XX, a stray byte
// as the code point of the same value.
std::string quoted(const std::string &text, bool json) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const std::size_t length = utf8_length_at(text, at);
        // A two-byte character below U+00A0 is a C1 control character.
        const std::uint32_t code = length == 2 ? ((c & 0x1Fu) << 6) | (text[at + 1] & 0x3Fu) : c;
        char escape[8];
        if (c == '"' || c == '\\') {
            out += {'\\', static_cast<char>(c)};
        } else if (c == '\n' || c == '\r' || c == '\t') {
            out += {'\\', c == '\n' ? 'n' : c == '\r' ? 'r' : 't'};
        } else if (!length) {
            std::snprintf(escape, sizeof(escape), json ? "\\u%04x" : "\\x%02x", c);
            out += escape;
            at++;
            continue;
        } else if ((length == 1 && (c < 0x20 || c == 0x7F)) || (length == 2 && code < 0xA0)) {
            std::snprintf(escape, sizeof(escape), json || length == 2 ? "\\u%04x" : "\\x%02x",
                          static_cast<unsigned>(code));
            out += escape;
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out + "\"";
}

std::string json_text(const std::string &text) { return quoted(text, true); }

struct subscription_row {
    std::string client;
    std::string topic;  // the filter, without "$share/<name>/" for a member of a shared group
    std::string share;  // the shared group's name; empty for a subscription of the client alone
    int qos;
    int options;
    std::uint32_t identifier;
};

// What a level-5 publisher, subscriber or session added, after the fields every
// version has; empty when there is none, so that the lines of older files stay as
// they were.
std::string message_extra(const stored_message *m, bool json) {
    // Either value is enough to print both, so a message with properties but no expiry shows an
    // expiry of 0.
    if (!m->expires_at && !m->properties_len) return "";
    // The longest JSON form takes 65 characters: 35 of fixed text, up to 20 for the time and 10
    // for the length. Longer labels must still fit, since snprintf would cut the line and leave
    // broken JSON.
    char text[96];
    std::snprintf(
        text, sizeof(text),
        json ? ",\"expires_at\":%lld,\"properties_length\":%" PRIu32 : " expires at %lld properties %" PRIu32 " bytes",
        static_cast<long long>(m->expires_at), m->properties_len);
    return text;
}

// Gives the fragment that follows the client id, with its own leading comma in JSON or leading
// space in text, so the caller can append it without a test. A context without v5 data adds
// nothing.
std::string session_extra(const client_context *context, bool json) {
    if (!context->v5) return "";
    char text[96];
    std::snprintf(text, sizeof(text),
                  json ? ",\"level\":5,\"session_expiry\":%" PRIu32 ",\"session_ends_at\":%lld"
                       : " level 5 session expiry %" PRIu32 " ends at %lld",
                  context->v5->session_expiry, static_cast<long long>(context->v5->session_ends_at));
    return text;
}

// Zero means no identifier. The fragment is shared by the queued messages and, through
// options_extra, by the subscriptions, so both use the same label.
std::string sub_id_extra(std::uint32_t sub_id, bool json) {
    if (!sub_id) return "";
    return (json ? ",\"subscription_id\":" : " subscription id ") + std::to_string(sub_id);
}

std::string share_extra(const subscription_row &s, bool json) {
    if (s.share.empty()) return "";
    return (json ? ",\"share\":" : " share ") + quoted(s.share, json);
}

std::string options_extra(const subscription_row &s, bool json) {
    // An identifier alone still brings out the options: options 0 with identifier 7 prints "
    // options 0 subscription id 7".
    if (!s.options && !s.identifier) return "";
    return (json ? ",\"options\":" : " options ") + std::to_string(s.options) + sub_id_extra(s.identifier, json);
}

struct retained_row {
    std::string topic;
    std::uint64_t store_id;
};

// The tree's subscriptions and retained slots with the paths the save writes for them,
// depth first; an explicit stack, since a topic of many levels makes a deep tree.
void walk_tree(const sub_node *root, std::vector<subscription_row> *subs, std::vector<retained_row> *retained) {
    struct frame {
        const sub_node *node;
        std::string parent;
    };
    std::vector<frame> stack{{root->children, ""}};
    while (!stack.empty()) {
        frame &top = stack.back();
        const sub_node *node = top.node;
        if (!node) {
            stack.pop_back();
            continue;
        }
        top.node = node->next;
        const std::string path = top.parent.empty() ? node->level : top.parent + "/" + node->level;
        for (const sub_leaf *leaf = node->subscribers; leaf; leaf = leaf->next) {
            subs->push_back(
                {kx_client_id(leaf->context->core.id), path, "", leaf->qos, leaf->options, leaf->identifier});
        }
        for (const sub_share_group *group = node->shared; group; group = group->next) {
            for (const sub_leaf *leaf = group->members; leaf; leaf = leaf->next) {
                subs->push_back({kx_client_id(leaf->context->core.id), path, group->name, leaf->qos, leaf->options,
                                 leaf->identifier});
            }
        }
        if (node->retained_msg) retained->push_back({path, node->retained_msg->store_id});
        if (node->children) stack.push_back({node->children, path});
    }
}

void print_text(const char *path, const header_info &header, const journal_report &journal,
                const std::vector<const stored_message *> &messages, const std::vector<subscription_row> &subs,
                const std::vector<retained_row> &retained) {
    if (header.present) {
        std::printf("file %s\nversion %" PRIu32 "\n", path, header.version);
    } else {
        std::printf("file %s: none, only its journal\n", path);
    }
    if (header.version >= 4) std::printf("journal generation %" PRIu64 "\n", db.journal_generation);
    if (header.shutdown >= 0) std::printf("shutdown %d\nid width %d\n", header.shutdown, header.id_width);
    std::printf("last store id %" PRIu64 "\n", db.store_serial);
    print_journal(journal);
    std::printf("\nstored messages: %zu\n", messages.size());
    for (const stored_message *m : messages) {
        std::printf("  id %" PRIu64 " topic %s qos %d retain %d origin %s origin mid %u length %" PRIu32
                    " payload %s%s\n",
                    m->store_id, quoted(m->topic, false).c_str(), m->qos, m->retain,
                    quoted(m->origin_id ? m->origin_id : "", false).c_str(), m->origin_mid, m->payload_len,
                    quoted(preview(m), false).c_str(), message_extra(m, false).c_str());
    }
    int sessions = 0;
    for (int i = 0; i < db.client_slots; i++)
        sessions += db.clients[i] ? 1 : 0;
    std::printf("\nsessions: %d\n", sessions);
    for (int i = 0; i < db.client_slots; i++) {
        const client_context *context = db.clients[i];
        if (!context) continue;
        std::printf("  client %s: %d messages%s\n", quoted(kx_client_id(context->core.id), false).c_str(),
                    context->queued_count, session_extra(context, false).c_str());
        for (const client_message *msg = context->queued_messages; msg; msg = msg->next) {
            std::printf("    mid %u store id %" PRIu64 " %s qos %d retain %d state %s dup %d%s\n", msg->mid,
                        msg->stored->store_id, msg->flow == flow_in ? "in" : "out", msg->qos, msg->retain,
                        state_name(msg->state), msg->dup, sub_id_extra(msg->sub_id, false).c_str());
        }
    }
    std::printf("\nsubscriptions: %zu\n", subs.size());
    for (const subscription_row &s : subs)
        std::printf("  client %s topic %s qos %d%s%s\n", quoted(s.client, false).c_str(),
                    quoted(s.topic, false).c_str(), s.qos, share_extra(s, false).c_str(),
                    options_extra(s, false).c_str());
    std::printf("\nretained slots: %zu\n", retained.size());
    for (const retained_row &r : retained)
        std::printf("  topic %s store id %" PRIu64 "\n", quoted(r.topic, false).c_str(), r.store_id);
}

void print_json(const char *path, const header_info &header, const journal_report &journal,
                const std::vector<const stored_message *> &messages, const std::vector<subscription_row> &subs,
                const std::vector<retained_row> &retained) {
    std::printf("{\"file\":%s,\"header\":{%s\"version\":%" PRIu32, json_text(path).c_str(),
                header.present ? "" : "\"present\":false,", header.version);
    if (header.version >= 4) std::printf(",\"journal_generation\":%" PRIu64, db.journal_generation);
    if (header.shutdown >= 0) std::printf(",\"shutdown\":%d,\"id_width\":%d", header.shutdown, header.id_width);
    std::printf(",\"last_store_id\":%" PRIu64 "},\n", db.store_serial);
    const kx_journal_summary &j = journal.summary;
    std::printf("\"journal\":{\"file\":%s,\"present\":%s", json_text(journal.path).c_str(),
                j.present ? "true" : "false");
    if (j.present) {
        std::printf(",\"generation\":%" PRIu64 ",\"replayed\":%s,\"frames\":%" PRIu64 ",\"length\":%" PRIu64
                    ",\"whole_length\":%" PRIu64,
                    j.generation, j.replayed ? "true" : "false", j.frames, j.length, j.replayed ? j.good_length : 0);
    }
    const state_counts &b = journal.before;
    std::printf(",\"before\":{\"messages\":%d,\"sessions\":%d,\"subscriptions\":%d,\"retained\":%d}},\n", b.messages,
                b.sessions, b.subscriptions, b.retained);
    std::printf("\"messages\":[");
    const char *comma = "";
    for (const stored_message *m : messages) {
        std::printf("%s\n{\"id\":%" PRIu64
                    ",\"topic\":%s,\"qos\":%d,\"retain\":%d,\"origin\":%s,\"origin_mid\":%u,"
                    "\"payload_length\":%" PRIu32 ",\"preview\":%s%s}",
                    comma, m->store_id, json_text(m->topic).c_str(), m->qos, m->retain,
                    json_text(m->origin_id ? m->origin_id : "").c_str(), m->origin_mid, m->payload_len,
                    json_text(preview(m)).c_str(), message_extra(m, true).c_str());
        comma = ",";
    }
    std::printf("],\n\"sessions\":[");
    comma = "";
    for (int i = 0; i < db.client_slots; i++) {
        const client_context *context = db.clients[i];
        if (!context) continue;
        std::printf("%s\n{\"client\":%s%s,\"messages\":[", comma, json_text(kx_client_id(context->core.id)).c_str(),
                    session_extra(context, true).c_str());
        const char *inner = "";
        for (const client_message *msg = context->queued_messages; msg; msg = msg->next) {
            std::printf("%s{\"mid\":%u,\"store_id\":%" PRIu64
                        ",\"direction\":\"%s\",\"qos\":%d,\"retain\":%d,"
                        "\"state\":\"%s\",\"dup\":%d%s}",
                        inner, msg->mid, msg->stored->store_id, msg->flow == flow_in ? "in" : "out", msg->qos,
                        msg->retain, state_name(msg->state), msg->dup, sub_id_extra(msg->sub_id, true).c_str());
            inner = ",";
        }
        std::printf("]}");
        comma = ",";
    }
    std::printf("],\n\"subscriptions\":[");
    comma = "";
    for (const subscription_row &s : subs) {
        std::printf("%s\n{\"client\":%s,\"topic\":%s,\"qos\":%d%s%s}", comma, json_text(s.client).c_str(),
                    json_text(s.topic).c_str(), s.qos, share_extra(s, true).c_str(), options_extra(s, true).c_str());
        comma = ",";
    }
    std::printf("],\n\"retained\":[");
    comma = "";
    for (const retained_row &r : retained) {
        std::printf("%s\n{\"topic\":%s,\"store_id\":%" PRIu64 "}", comma, json_text(r.topic).c_str(), r.store_id);
        comma = ",";
    }
    std::printf("]}\n");
}

// Frees what the restore built, as the broker's shutdown does.
void release(broker_config *config) {
    for (int i = 0; i < db.client_slots; i++) {
        if (db.clients[i]) mqtt3_context_cleanup(nullptr, db.clients[i], true);
    }
    mqtt3_mem_free(db.clients);
    // Pointer and count are reset together, so that later code working on db finds an empty table
    // and not freed memory.
    db.clients = nullptr;
    db.client_slots = 0;
    (void)mqtt3_db_free(&db);
    mqtt3_config_cleanup(config);
}

}  // namespace

int main(int argc, char *argv[]) {
    if (argc < 3) {
        usage();
        return 1;
    }
    const std::string command = argv[1];
    bool json = false;
    int file_index = 2;
    if (command == "dump" && std::strcmp(argv[2], "--json") == 0) {
        json = true;
        file_index = 3;
    }
    if ((command != "dump" && command != "check") || argc != file_index + 1) {
        usage();
        return 1;
    }
    const char *path = argv[file_index];
    // A missing file is a first start to the broker, but nothing to inspect here unless
    // a journal stands beside it (a broker that never saved): that is replayed alone.
    const std::string journal_path = std::string(path) + ".journal";
    if (::access(path, F_OK) != 0) {
        const int error = errno;
        if (::access(journal_path.c_str(), F_OK) != 0) {
            std::fprintf(stderr, "Error: %s: %s.\n", path, std::strerror(error));
            return 1;
        }
    }

    broker_config config;
    mqtt3_config_init(&config);
    config.persistence = true;
    config.persistence_filepath = mqtt3_mem_strdup(path);
    std::memset(&db, 0, sizeof(db));
    db.config = &config;
    if (!config.persistence_filepath || mqtt3_db_open(&config, &db) != rc_success) {
        release(&config);
        return 1;
    }
    // The journal beside the file, replayed over it as start-up replays it.
    journal_report journal;
    journal.path = journal_path;
    journal.before = count_state();
    if (kx_journal_check(&db, journal.path.c_str(), &journal.summary) != 0) {
        release(&config);
        return 1;
    }
    if (command == "check") {
        print_journal(journal);
        const state_counts after = count_state();
        std::printf("%s: %d messages, %d sessions, %d subscriptions, %d retained messages: OK\n", path, after.messages,
                    after.sessions, after.subscriptions, after.retained);
        release(&config);
        return 0;
    }

    std::vector<const stored_message *> messages;
    for (const stored_message *m = db.store_head; m; m = m->next)
        messages.push_back(m);
    std::sort(messages.begin(), messages.end(),
              [](const stored_message *a, const stored_message *b) { return a->store_id < b->store_id; });
    std::vector<subscription_row> subs;
    std::vector<retained_row> retained;
    walk_tree(&db.sub_root, &subs, &retained);
    const header_info header = read_header(path);
    if (json) {
        print_json(path, header, journal, messages, subs, retained);
    } else {
        print_text(path, header, journal, messages, subs, retained);
    }
    release(&config);
    return 0;
}
