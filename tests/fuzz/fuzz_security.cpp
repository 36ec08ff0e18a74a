// The password file and the ACL file as start-up reads them, then a password check and
// read and write checks for names taken from the input, and a reload that re-checks
// the client. The input is five fields split at 0x1F bytes: the password file, the ACL
// file, the user name (empty: anonymous), the password (empty: none) and the topic.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker.h"
#include "context.h"
#include "database.h"
#include "fuzz_common.h"
#include "memory.h"
#include "security.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_logging(dest_stdout);
    return 0;
}

// The next field of the input, up to a 0x1F byte or the end.
static std::string_view next_field(std::string_view *rest) {
    const std::size_t at = rest->find('\x1f');
    const std::string_view field = rest->substr(0, at);
    *rest = at == std::string_view::npos ? std::string_view{} : rest->substr(at + 1);
    return field;
}

// A copy on the broker's heap, as the CONNECT handler keeps names; null when empty.
static char *heap_text(std::string_view text) {
    if (text.empty()) return nullptr;
    auto *copy = static_cast<char *>(mqtt3_mem_malloc(text.size() + 1));
    if (!copy) std::abort();
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const std::string password_path = fuzz::scratch_path("passwords");
    static const std::string acl_path = fuzz::scratch_path("acl");
    const std::uint32_t heap_start = mqtt3_mem_current();
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    const std::string_view passwords = next_field(&rest);
    const std::string_view acl = next_field(&rest);
    const std::string_view user = next_field(&rest);
    const std::string_view password = next_field(&rest);
    const std::string topic(next_field(&rest));  // up to its first zero byte, as a C text
    fuzz::write_file(password_path, reinterpret_cast<const std::uint8_t *>(passwords.data()), passwords.size());
    fuzz::write_file(acl_path, reinterpret_cast<const std::uint8_t *>(acl.data()), acl.size());

    broker_config config{};
    config.allow_anonymous = !user.empty() || (size & 1);  // both settings, from the input's length
    // An empty file is also tried as no file configured at all.
    if (!passwords.empty() || !(size & 2)) config.password_file = const_cast<char *>(password_path.c_str());
    if (!acl.empty() || !(size & 4)) config.acl_file = const_cast<char *>(acl_path.c_str());
    broker_db state{};
    state.config = &config;

    if (mqtt3_security_load(&state) == rc_success) {
        client_context *context = mqtt3_context_new(-1);
        if (!context) std::abort();
        context->core.user_name = heap_text(user);
        context->core.user_password = heap_text(password);
        context->core.conn_state = conn_active;
        (void)mqtt3_password_check(&state, context->core.user_name, context->core.user_password);
        (void)mqtt3_security_user_unverifiable(&state);
        context->acl_entry = mqtt3_acl_section_for(&state, context->core.user_name);
        (void)mqtt3_topic_access_check(&state, context, topic.c_str(), acl_read);
        (void)mqtt3_topic_access_check(&state, context, topic.c_str(), acl_write);
        if (mqtt3_context_place(&state, context) < 0) std::abort();
        // The reload reads the same files into fresh lists and binds the client again.
        (void)mqtt3_security_reload(&state);
        (void)mqtt3_topic_access_check(&state, context, topic.c_str(), acl_read | acl_write);
        mqtt3_security_release(&state);
        mqtt3_context_cleanup(&state, context, true);
        mqtt3_mem_free(state.clients);
        mqtt3_client_index_free(&state);  // and the free slots placing grew
    }
    mqtt3_security_release(&state);
    fuzz::check_heap(heap_start, "security files");
    return 0;
}
