// Password file, ACL file and the access checks.
#pragma once

#include "broker.h"

[[nodiscard]] int mqtt3_security_load(broker_db *db);
void mqtt3_security_release(broker_db *db);
int mqtt3_security_rebind(broker_db *db);
[[nodiscard]] int mqtt3_password_file_read(broker_db *db);
[[nodiscard]] int mqtt3_acl_file_read(broker_db *db);
[[nodiscard]] int mqtt3_acl_pattern_add(broker_db *db, const char *user_name, const char *pattern, int access);
// rc_success accepts, rc_auth refuses; password may be null.
[[nodiscard]] int mqtt3_password_check(broker_db *db, const char *user_name, const char *password);
// rc_success allowed, rc_acl_denied refused.
[[nodiscard]] int mqtt3_topic_access_check(broker_db *db, client_context *context, const char *topic, int access);
