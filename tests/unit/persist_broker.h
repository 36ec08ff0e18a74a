// The broker state of a persistence test: opened as start-up opens it, freed as
// shutdown frees it, with helpers that fill it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "broker.h"
#include "context.h"
#include "database.h"
#include "memory.h"
#include "persist.h"

// A fresh directory for each test, and the persistence file's path in it.
class persist_dir_test : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kx_persist_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/kestrelix.db";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
    std::string path_;
};

// CRC-32C bit by bit, as its definition reads: the tests' own, so that a fault of the
// broker's tables cannot hide in what a test expects.
inline std::uint32_t crc32c_by_bits(const std::uint8_t *data, std::size_t length) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < length; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A broker state of its own, opened like start-up does and freed like shutdown does.
struct test_broker {
    broker_config config{};
    broker_db db{};

    explicit test_broker(std::string &path, bool persistence = true) {
        config.persistence = persistence;
        config.persistence_filepath = path.data();
        db.config = &config;
    }
    test_broker(const test_broker &) = delete;
    ~test_broker() {
        for (int i = 0; i < db.client_slots; i++)
            mqtt3_context_cleanup(&db, db.clients[i], true);
        mqtt3_mem_free(db.clients);
        (void)mqtt3_db_free(&db);
    }
    [[nodiscard]] int open() { return mqtt3_db_open(&config, &db); }
    sub_node *root() { return db.sub_root.children; }
    // The context of the client id, or null.
    client_context *client(const char *id) {
        const int slot = mqtt3_client_index_find(&db, id);
        return slot >= 0 ? db.clients[slot] : nullptr;
    }
    stored_message *store(const char *origin, std::uint16_t origin_mid, const char *topic, int qos,
                          const std::string &payload, int retain) {
        stored_message *stored = nullptr;
        EXPECT_EQ(
            mqtt3_db_message_store(&db, origin, origin_mid, topic, qos, static_cast<std::uint32_t>(payload.size()),
                                   payload.data(), retain, &stored, 0),
            rc_success);
        return stored;
    }
    client_message *queue(client_context *context, std::uint16_t mid, message_flow flow, int qos,
                          stored_message *stored, message_state state, bool dup) {
        EXPECT_EQ(mqtt3_db_message_insert(context, mid, flow, qos, false, stored), rc_success);
        client_message *last = context->queued_messages;
        while (last && last->next)
            last = last->next;
        if (last) {
            last->state = state;
            last->dup = dup;
        }
        return last;
    }
};
