// Password file, ACL file and the access checks.
#pragma once

#include "broker.h"

// Reads the configured password and ACL files into fresh lists and installs them only
// when both read completely; on failure logs why and leaves db's lists untouched, so a
// start-up caller can stop with the result. 1 (or a pattern's result) on failure.
[[nodiscard]] int mqtt3_security_load(broker_db *db);
// The SIGHUP path: like mqtt3_security_load, but on success it also releases the old
// lists and re-checks every client (mqtt3_security_rebind); on failure the lists in
// force and every client stay as they were, and the reason is logged.
[[nodiscard]] int mqtt3_security_reload(broker_db *db);
void mqtt3_security_release(broker_db *db);
int mqtt3_security_rebind(broker_db *db);
// The readers of the two files: 1 when the file cannot be opened or read, and then
// *error (may be null) holds the system's reason; otherwise *error is 0.
[[nodiscard]] int mqtt3_password_file_read(broker_db *db, int *error = nullptr);

// Hashed passwords: "$kx-pbkdf2-sha512$<iterations>$<salt>$<digest>", salt and digest in
// base64, the digest 64 bytes of PBKDF2-HMAC-SHA512. The marker is the whole difference
// from a plain password, so a plain one must not begin with it.
inline constexpr char kx_hash_marker[] = "$kx-pbkdf2-sha512$";
inline constexpr std::uint32_t kx_hash_iterations_max = 10000000;
// Parses the password field of an entry. rc_success, or rc_invalid when the text does
// not begin with the marker or a field is broken (hash is then unspecified).
[[nodiscard]] int mqtt3_password_hash_parse(const char *text, std::size_t length, password_hash *hash);
// Writes the entry text for password into out (zero-terminated). rc_success, rc_invalid
// for bad arguments or a too small out, 1 when the digest cannot be computed.
[[nodiscard]] int mqtt3_password_hash_format(const char *password, std::uint32_t iterations, const std::uint8_t *salt,
                                             std::size_t salt_length, char *out, std::size_t out_size);
// True when password is the one hash stands for; compares in constant time.
[[nodiscard]] bool mqtt3_password_hash_matches(password_hash *hash, const char *password);
// The PBKDF2 iterations this process has run so far: what a password check cost, for
// the tests that hold a refusal to the same work whoever it is for.
[[nodiscard]] std::uint64_t kx_security_iterations_run();
[[nodiscard]] int mqtt3_acl_file_read(broker_db *db, int *error = nullptr);
[[nodiscard]] int mqtt3_acl_pattern_add(broker_db *db, const char *user_name, const char *pattern, int access);
// rc_success accepts, rc_auth refuses; password may be null. With a password file
// configured, a user name it does not list is refused even when the file has no entry
// at all, and a user name is refused whenever it cannot be verified (see below).
[[nodiscard]] int mqtt3_password_check(broker_db *db, const char *user_name, const char *password);
// True when allow_anonymous is off and no password file is configured: then no user
// name can be verified and no client at all may connect (CONNACK code 2).
[[nodiscard]] bool mqtt3_security_user_unverifiable(broker_db *db);
// The section a client with this user name (null: anonymous) is bound to, or null.
[[nodiscard]] acl_section *mqtt3_acl_section_for(broker_db *db, const char *user_name);
// rc_success allowed, rc_acl_denied refused, rc_invalid for a null argument. Never
// allocates, so it cannot fail for lack of memory; treat anything but rc_success as
// a refusal.
[[nodiscard]] int mqtt3_topic_access_check(broker_db *db, client_context *context, const char *topic, int access);
// Logs that the ACL denied the client a publication or a subscription (what: "publish"
// or "subscribe") on topic: the first denial of a connection, then at most one line a
// minute with the count of the denials since, so that a client that loops on a denied
// topic cannot flood the log. The end of the connection says what is still uncounted.
void kx_security_log_denial(client_context *context, const char *what, const char *topic);
