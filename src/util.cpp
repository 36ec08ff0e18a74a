// The keepalive of bridge connections.
#include "util.h"

#include "context.h"
#include "memory.h"
#include "net_krex.h"
#include "send.h"
#include "util_krex.h"

int mqtt3_check_keepalive(client_context *context) {
    if (!context || context->core.socket_fd == -1) return rc_success;
    // The product is taken in 64 bits; with a keepalive of 60, output 59,999 ms ago still returns
    // here and 60,000 ms ago does not.
    if (kx_clock_ms() - context->core.last_outbound < std::int64_t{context->core.keepalive_secs} * 1000) {
        return rc_success;
    }
    if (context->core.conn_state == conn_active) return mqtt3_send_pingreq(context);
    // Never connected within a keepalive, or closing: give up this socket; the main
    // loop reconnects after its wait.
    mqtt3_context_detach_listener(context);
    return _kestrelix_socket_close(&context->core);
}

line_result kx_read_line(std::FILE *file, line_buffer *line) {
    line->length = 0;
    bool got_any = false;
    for (;;) {
        const int c = std::getc(file);
        if (c == EOF) {
            // Checked before got_any, so a line cut short by a read error is not returned as a
            // whole one.
            if (std::ferror(file)) return line_unreadable;
            if (!got_any) return line_end;
            break;
        }
        got_any = true;
        if (c == '\n') break;
        // One byte stays spare for the terminator: a buffer of 256 holds 255 characters, and the
        // next one doubles it to 512.
        if (line->length + 1 >= line->capacity) {
            const std::size_t grown = line->capacity ? line->capacity * 2 : 256;
            auto *text = static_cast<char *>(mqtt3_mem_realloc(line->text, grown));
            if (!text) return line_nomem;
            line->text = text;
            line->capacity = grown;
        }
        line->text[line->length++] = static_cast<char>(c);
    }
    // An empty first line stored nothing, so there is no buffer yet to hold its terminator.
    if (!line->text) {
        line->text = static_cast<char *>(mqtt3_mem_malloc(1));
        if (!line->text) return line_nomem;
        line->capacity = 1;
    }
    line->text[line->length] = '\0';
    return line_read;
}

line_file::~line_file() {
    mqtt3_mem_free(line_.text);
    // file_ is null when the open failed, and fclose must not be given null.
    if (file_) std::fclose(file_);
}
