// The persistence file: saving and restoring the in-memory state.
#pragma once

#include <cstdint>

#include "broker.h"

enum : std::uint16_t {
    chunk_cfg = 1,
    chunk_msg_store = 2,
    chunk_client_msg = 3,
    chunk_retain = 4,
    chunk_sub = 5,
};

// Prepares db with its three top-level nodes and restores the file when persistence is on.
[[nodiscard]] int mqtt3_db_open(broker_config *config, broker_db *db);
[[nodiscard]] int mqtt3_db_restore(broker_db *db);
int mqtt3_db_save(broker_db *db, bool clean_first, bool shutdown);
client_context *mqtt3_db_client_find_or_add(broker_db *db, const char *id);
