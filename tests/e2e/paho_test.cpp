// Interoperability with a real client library: Eclipse Paho C speaking MQTT 3.1, and
// MQTT 3.1.1 as it does at its own defaults.
#include <MQTTClient.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "harness.h"

using namespace kx_test;

namespace {

// A Paho client in its threaded mode: the library's own thread reads, acknowledges and
// keeps the connection alive.
struct paho_client {
    MQTTClient handle = nullptr;
    std::mutex lock;
    std::condition_variable arrived;
    std::map<std::string, int> received;   // payload -> times received
    std::map<std::string, bool> retained;  // payload -> retain flag as delivered
    int total = 0;
    bool session_present = false;  // from the last CONNACK

    paho_client(int port, const std::string &id) {
        const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
        MQTTClient_create(&handle, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
        MQTTClient_setCallbacks(handle, this, nullptr, &paho_client::on_message, nullptr);
    }
    ~paho_client() {
        if (MQTTClient_isConnected(handle)) MQTTClient_disconnect(handle, 1000);
        MQTTClient_destroy(&handle);
    }
    int connect(int keepalive = 60, bool clean = true, int version = MQTTVERSION_3_1) {
        MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
        options.MQTTVersion = version;
        options.keepAliveInterval = keepalive;
        options.cleansession = clean;
        options.maxInflightMessages = 20;
        const int rc = MQTTClient_connect(handle, &options);
        session_present = options.returned.sessionPresent != 0;
        return rc;
    }
    static int on_message(void *self, char *topic, int, MQTTClient_message *message) {
        auto *client = static_cast<paho_client *>(self);
        {
            std::lock_guard<std::mutex> guard(client->lock);
            const std::string payload(static_cast<char *>(message->payload), message->payloadlen);
            client->received[payload]++;
            client->retained[payload] = message->retained != 0;
            client->total++;
        }
        client->arrived.notify_all();
        MQTTClient_freeMessage(&message);
        MQTTClient_free(topic);
        return 1;
    }
    bool wait_total(int count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(lock);
        return arrived.wait_for(guard, timeout, [&] { return total >= count; });
    }
};

}  // namespace

TEST(paho, connects_pings_through_its_keepalive_and_disconnects) {
    broker_process broker;
    ASSERT_TRUE(broker.start("log_type debug\nlog_type notice\n"));
    paho_client client(broker.port, "paho-ping");
    ASSERT_EQ(client.connect(4), MQTTCLIENT_SUCCESS);
    EXPECT_TRUE(broker.wait_for_err("New client connected from 127.0.0.1 as paho-ping."));
    // With a four-second keepalive the library must ping within a few seconds, and the
    // broker must answer, or the library would drop the connection. (The broker counts
    // whole seconds, so a keepalive of 2 leaves a busy machine too little margin.)
    EXPECT_TRUE(broker.wait_for_err("Received PINGREQ from paho-ping", 8s));
    EXPECT_TRUE(broker.wait_for_err("Sending PINGRESP to paho-ping", 1s));
    // A keepalive later the library pings again on the same connection.
    EXPECT_TRUE(broker.wait_for_count("Received PINGREQ from paho-ping", 2, 8s));
    EXPECT_TRUE(broker.wait_for_count("Sending PINGRESP to paho-ping", 2, 1s));
    EXPECT_TRUE(MQTTClient_isConnected(client.handle));
    EXPECT_EQ(MQTTClient_disconnect(client.handle, 1000), MQTTCLIENT_SUCCESS);
    EXPECT_TRUE(broker.wait_for_err("Received DISCONNECT from paho-ping"));
    EXPECT_EQ(broker.count_err("has exceeded timeout"), 0) << broker.err();
    EXPECT_EQ(broker.stop(), 0);
}

TEST(paho, publishers_and_subscribers_at_every_qos_lose_nothing) {
    broker_process broker;
    ASSERT_TRUE(broker.start("max_queued_messages 0\n"));
    constexpr int per_qos = 1500;
    for (int qos = 0; qos <= 2; qos++) {
        SCOPED_TRACE(qos);
        paho_client sub(broker.port, "paho-sub" + std::to_string(qos));
        ASSERT_EQ(sub.connect(), MQTTCLIENT_SUCCESS);
        const std::string topic = "paho/q" + std::to_string(qos);
        ASSERT_EQ(MQTTClient_subscribe(sub.handle, topic.c_str(), qos), MQTTCLIENT_SUCCESS);
        paho_client pub(broker.port, "paho-pub" + std::to_string(qos));
        ASSERT_EQ(pub.connect(), MQTTCLIENT_SUCCESS);
        // A window of 20 publications in flight; the library refuses more until one completes.
        MQTTClient_deliveryToken token = 0;
        for (int i = 0; i < per_qos; i++) {
            const std::string payload = "m" + std::to_string(i);
            int rc;
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while ((rc = MQTTClient_publish(pub.handle, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                            qos, 0, &token)) == MQTTCLIENT_MAX_MESSAGES_INFLIGHT &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_EQ(rc, MQTTCLIENT_SUCCESS) << i;
        }
        if (qos > 0) {
            EXPECT_EQ(MQTTClient_waitForCompletion(pub.handle, token, 10000), MQTTCLIENT_SUCCESS);
        }
        // QoS 0 over loopback to a reading subscriber loses nothing either.
        EXPECT_TRUE(sub.wait_total(per_qos, 20s));
        std::this_thread::sleep_for(200ms);
        std::lock_guard<std::mutex> guard(sub.lock);
        EXPECT_EQ(static_cast<int>(sub.received.size()), per_qos);
        if (qos == 2) {
            for (const auto &[payload, times] : sub.received)
                EXPECT_EQ(times, 1) << payload;
        }
    }
    EXPECT_EQ(broker.stop(), 0);
}

TEST(paho, mqtt311_qos_levels_retained_will_and_persistent_session) {
    broker_process broker;
    ASSERT_TRUE(broker.start("log_type notice\nlog_type information\n"));
    // A client with a will, in a child process that ends without DISCONNECT: forked
    // before this process has any library thread of its own.
    const pid_t doomed = fork();
    if (doomed == 0) {
        MQTTClient client = nullptr;
        const std::string uri = "tcp://127.0.0.1:" + std::to_string(broker.port);
        MQTTClient_create(&client, uri.c_str(), "paho311-doomed", MQTTCLIENT_PERSISTENCE_NONE, nullptr);
        MQTTClient_willOptions will = MQTTClient_willOptions_initializer;
        will.topicName = "p311/will";
        will.message = "gone";
        will.qos = 1;
        will.retained = 1;
        MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
        options.MQTTVersion = MQTTVERSION_3_1_1;
        options.will = &will;
        _exit(MQTTClient_connect(client, &options) == MQTTCLIENT_SUCCESS ? 0 : 1);
    }
    ASSERT_GT(doomed, 0);
    int status = -1;
    ASSERT_EQ(waitpid(doomed, &status, 0), doomed);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(broker.wait_for_err("Socket read error on client paho311-doomed, disconnecting."));
    paho_client sub(broker.port, "paho311-sub");
    ASSERT_EQ(sub.connect(60, true, MQTTVERSION_3_1_1), MQTTCLIENT_SUCCESS);
    ASSERT_EQ(MQTTClient_subscribe(sub.handle, "p311/#", 2), MQTTCLIENT_SUCCESS);
    paho_client pub(broker.port, "paho311-pub");
    ASSERT_EQ(pub.connect(60, true, MQTTVERSION_3_1_1), MQTTCLIENT_SUCCESS);
    for (int qos = 0; qos <= 2; qos++) {
        const std::string payload = "q" + std::to_string(qos);
        MQTTClient_deliveryToken token = 0;
        ASSERT_EQ(
            MQTTClient_publish(pub.handle, "p311/q", static_cast<int>(payload.size()), payload.data(), qos, 0, &token),
            MQTTCLIENT_SUCCESS);
        if (qos > 0) {
            EXPECT_EQ(MQTTClient_waitForCompletion(pub.handle, token, 5000), MQTTCLIENT_SUCCESS);
        }
    }
    EXPECT_TRUE(sub.wait_total(3, 5s));

    // Retained: a later subscriber gets it with the retain flag.
    MQTTClient_deliveryToken token = 0;
    ASSERT_EQ(MQTTClient_publish(pub.handle, "p311/kept", 4, "kept", 1, 1, &token), MQTTCLIENT_SUCCESS);
    EXPECT_EQ(MQTTClient_waitForCompletion(pub.handle, token, 5000), MQTTCLIENT_SUCCESS);
    {
        paho_client late(broker.port, "paho311-late");
        ASSERT_EQ(late.connect(60, true, MQTTVERSION_3_1_1), MQTTCLIENT_SUCCESS);
        ASSERT_EQ(MQTTClient_subscribe(late.handle, "p311/kept", 1), MQTTCLIENT_SUCCESS);
        ASSERT_TRUE(late.wait_total(1, 5s));
        std::lock_guard<std::mutex> guard(late.lock);
        EXPECT_TRUE(late.retained["kept"]);
    }
    EXPECT_TRUE(sub.wait_total(4, 5s));  // the live subscriber saw it too

    // The will, published retained when its client ended without DISCONNECT, is there
    // for a new subscriber.
    {
        paho_client watcher(broker.port, "paho311-watcher");
        ASSERT_EQ(watcher.connect(60, true, MQTTVERSION_3_1_1), MQTTCLIENT_SUCCESS);
        ASSERT_EQ(MQTTClient_subscribe(watcher.handle, "p311/will", 1), MQTTCLIENT_SUCCESS);
        ASSERT_TRUE(watcher.wait_total(1, 5s));
        std::lock_guard<std::mutex> guard(watcher.lock);
        EXPECT_EQ(watcher.received["gone"], 1);
        EXPECT_TRUE(watcher.retained["gone"]);
    }

    // A persistent session: kept while away, and session present on return.
    {
        paho_client keeper(broker.port, "paho311-keeper");
        ASSERT_EQ(keeper.connect(60, false, MQTTVERSION_3_1_1), MQTTCLIENT_SUCCESS);
        EXPECT_FALSE(keeper.session_present);
        ASSERT_EQ(MQTTClient_subscribe(keeper.handle, "p311/session", 1), MQTTCLIENT_SUCCESS);
    }
    ASSERT_EQ(MQTTClient_publish(pub.handle, "p311/session", 4, "away", 1, 0, &token), MQTTCLIENT_SUCCESS);
    EXPECT_EQ(MQTTClient_waitForCompletion(pub.handle, token, 5000), MQTTCLIENT_SUCCESS);
    paho_client keeper(broker.port, "paho311-keeper");
    ASSERT_EQ(keeper.connect(60, false, MQTTVERSION_3_1_1), MQTTCLIENT_SUCCESS);
    EXPECT_TRUE(keeper.session_present);
    EXPECT_TRUE(keeper.wait_total(1, 5s));
    std::lock_guard<std::mutex> guard(keeper.lock);
    EXPECT_EQ(keeper.received["away"], 1);
    EXPECT_EQ(broker.stop(), 0);
}
