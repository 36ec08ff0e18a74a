"""Paho Python as an MQTT 5 client (protocol=MQTTv5) against a broker on
127.0.0.1:PORT: QoS 0, 1 and 2 with user properties, a request answered through
its response topic and correlation data, and a shared subscription of three members
that receives each message once. Prints one line per step and ends with
"all passed"; any failure exits non-zero."""
import sys
import threading

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
from paho.mqtt.subscribeoptions import SubscribeOptions

PORT = int(sys.argv[1])
TIMEOUT = 10


def fail(text):
    print("FAILED: " + text, flush=True)
    sys.exit(1)


def new_client(client_id):
    # paho-mqtt 2 wants the callback style named; 1.x knows only the one used here.
    if hasattr(mqtt, "CallbackAPIVersion"):
        return mqtt.Client(mqtt.CallbackAPIVersion.VERSION1, client_id=client_id, protocol=mqtt.MQTTv5)
    return mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)


class Client:
    def __init__(self, client_id):
        self.client = new_client(client_id)
        self.messages = []
        self.granted = {}
        self.cond = threading.Condition()
        self.connack = None
        self.client.on_message = self._on_message
        self.client.on_connect = self._on_connect
        self.client.on_subscribe = self._on_subscribe

    def _on_connect(self, client, userdata, flags, rc, properties=None):
        with self.cond:
            self.connack = rc
            self.cond.notify_all()

    def _on_subscribe(self, client, userdata, mid, reason_codes, properties=None):
        with self.cond:
            self.granted[mid] = [code.value for code in reason_codes]
            self.cond.notify_all()

    def _on_message(self, client, userdata, message):
        with self.cond:
            self.messages.append(message)
            self.cond.notify_all()

    def connect(self):
        self.client.connect("127.0.0.1", PORT, keepalive=30, clean_start=True)
        self.client.loop_start()
        with self.cond:
            if not self.cond.wait_for(lambda: self.connack is not None, TIMEOUT):
                fail("no CONNACK")
        if self.connack.value != 0:
            fail("refused: %s" % self.connack.getName())

    def subscribe(self, topic, qos):
        rc, mid = self.client.subscribe(topic, options=SubscribeOptions(qos=qos))
        if rc != mqtt.MQTT_ERR_SUCCESS:
            fail("SUBSCRIBE not sent: %d" % rc)
        with self.cond:
            if not self.cond.wait_for(lambda: mid in self.granted, TIMEOUT):
                fail("no SUBACK for " + topic)
        if self.granted[mid] != [qos]:
            fail("SUBACK for %s: %r" % (topic, self.granted[mid]))

    def wait_messages(self, wanted, count):
        with self.cond:
            if not self.cond.wait_for(lambda: len([m for m in self.messages if wanted(m)]) >= count, TIMEOUT):
                fail("not received, got %r" % [(m.topic, m.payload) for m in self.messages])
            return [m for m in self.messages if wanted(m)]

    def stop(self):
        self.client.disconnect()
        self.client.loop_stop()


def publish(client, topic, payload, qos, properties=None):
    info = client.client.publish(topic, payload, qos=qos, properties=properties)
    info.wait_for_publish(TIMEOUT)
    if not info.is_published():
        fail("QoS %d publication to %s not acknowledged" % (qos, topic))


user_properties = [("origin", "paho"), ("k", "first"), ("k", "second")]

sub = Client("py5-sub")
sub.connect()
sub.subscribe("py5/q/#", 2)
pub = Client("py5-pub")
pub.connect()
for qos in (0, 1, 2):
    properties = Properties(PacketTypes.PUBLISH)
    properties.UserProperty = user_properties
    properties.ContentType = "text/plain"
    properties.PayloadFormatIndicator = 1
    publish(pub, "py5/q/%d" % qos, b"payload %d" % qos, qos, properties)
for qos in (0, 1, 2):
    topic = "py5/q/%d" % qos
    [m] = sub.wait_messages(lambda m, topic=topic: m.topic == topic, 1)
    if m.payload != b"payload %d" % qos or m.qos != qos:
        fail("QoS %d delivered as %r at QoS %d" % (qos, m.payload, m.qos))
    got = getattr(m.properties, "UserProperty", None)
    if got != user_properties:
        fail("QoS %d user properties: %r" % (qos, got))
    if getattr(m.properties, "ContentType", None) != "text/plain" or \
            getattr(m.properties, "PayloadFormatIndicator", None) != 1:
        fail("QoS %d content type or payload format lost: %s" % (qos, m.properties))
if len(sub.messages) != 3:
    fail("duplicates: %r" % [(m.topic, m.payload) for m in sub.messages])
print("qos 0 1 2 with user properties passed", flush=True)

# A request answered where its response topic says, with its correlation data.
responder = Client("py5-responder")
responder.connect()
responder.subscribe("py5/request", 1)
pub.subscribe("py5/reply/#", 1)
request = Properties(PacketTypes.PUBLISH)
request.ResponseTopic = "py5/reply/pub"
request.CorrelationData = b"\x00\x01corr\xff"
publish(pub, "py5/request", b"what time is it", 1, request)
[asked] = responder.wait_messages(lambda m: m.topic == "py5/request", 1)
if getattr(asked.properties, "ResponseTopic", None) != "py5/reply/pub" or \
        getattr(asked.properties, "CorrelationData", None) != b"\x00\x01corr\xff":
    fail("request properties: %s" % asked.properties)
answer = Properties(PacketTypes.PUBLISH)
answer.CorrelationData = asked.properties.CorrelationData
publish(responder, asked.properties.ResponseTopic, b"noon", 1, answer)
[reply] = pub.wait_messages(lambda m: m.topic == "py5/reply/pub", 1)
if reply.payload != b"noon" or getattr(reply.properties, "CorrelationData", None) != b"\x00\x01corr\xff":
    fail("reply: %r %s" % (reply.payload, reply.properties))
responder.stop()
print("response topic and correlation data passed", flush=True)

# Three members of one group: each message reaches exactly one of them.
members = [Client("py5-member-%d" % i) for i in range(3)]
for member in members:
    member.connect()
    member.subscribe("$share/g/py5/shared", 1)
count = 30
for i in range(count):
    publish(pub, "py5/shared", b"s%d" % i, 1)
# The non-shared subscriber beside the group gets every one.
sub.subscribe("py5/shared", 1)
publish(pub, "py5/shared", b"last", 1)
sub.wait_messages(lambda m: m.payload == b"last", 1)


def shared_payloads():
    out = []
    for member in members:
        with member.cond:
            out.extend(m.payload for m in member.messages)
    return out


# The broker handles one publication at a time, so the group has been sent "last"
# when the plain subscriber has it: what the members hold soon is all they get.
pause = threading.Event()
for _ in range(TIMEOUT * 20):
    if len(shared_payloads()) >= count + 1:
        break
    pause.wait(0.05)
payloads = shared_payloads()
expected = [b"s%d" % i for i in range(count)] + [b"last"]
if sorted(payloads) != sorted(expected):
    fail("group received %d for %d: %r" % (len(payloads), len(expected), sorted(payloads)))
for member in members:
    if not member.messages:
        fail("a member received nothing: %r" % [len(m.messages) for m in members])
    if any(m.topic != "py5/shared" for m in member.messages):
        fail("a member got topic %r" % [m.topic for m in member.messages])
print("shared subscription passed: %s" % " ".join(str(len(m.messages)) for m in members), flush=True)
for member in members:
    member.stop()
sub.stop()
pub.stop()
print("all passed", flush=True)
