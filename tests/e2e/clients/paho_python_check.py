"""Paho Python at its own defaults (MQTT 3.1.1) against a broker on 127.0.0.1:PORT:
QoS 0, 1 and 2, a retained message, a will, a persistent session, and an MQTT 5
client refused with "unsupported protocol version". Prints one line per step and
ends with "all passed"; any failure exits non-zero."""
import sys
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.reasoncodes import ReasonCodes

PORT = int(sys.argv[1])
TIMEOUT = 10


def fail(text):
    print("FAILED: " + text, flush=True)
    sys.exit(1)


class Client:
    def __init__(self, client_id, clean_session=True, **kwargs):
        if kwargs.get("protocol") == mqtt.MQTTv5:
            clean_session = None  # MQTT 5 has no such flag in the constructor
        self.client = mqtt.Client(client_id=client_id, clean_session=clean_session, **kwargs)
        self.messages = []
        self.cond = threading.Condition()
        self.connack = None
        self.flags = None
        self.client.on_message = self._on_message
        self.client.on_connect = self._on_connect

    def _on_connect(self, client, userdata, flags, rc, properties=None):
        with self.cond:
            self.connack = rc
            self.flags = flags
            self.cond.notify_all()

    def _on_message(self, client, userdata, message):
        with self.cond:
            self.messages.append((message.topic, message.payload, message.qos, message.retain))
            self.cond.notify_all()

    def connect(self, will=None):
        if will:
            self.client.will_set(*will)
        self.client.connect("127.0.0.1", PORT, keepalive=30)
        self.client.loop_start()
        with self.cond:
            if not self.cond.wait_for(lambda: self.connack is not None, TIMEOUT):
                fail("no CONNACK")
        return self.connack

    def wait_message(self, wanted):
        with self.cond:
            if not self.cond.wait_for(lambda: any(wanted(m) for m in self.messages), TIMEOUT):
                fail("not received, got %r" % self.messages)

    def stop(self):
        self.client.disconnect()
        self.client.loop_stop()


sub = Client("py-sub")
if sub.connect() != 0:
    fail("subscriber refused")
sub.client.subscribe("py/#", qos=2)
time.sleep(0.2)
pub = Client("py-pub")
if pub.connect() != 0:
    fail("publisher refused")
for qos in (0, 1, 2):
    info = pub.client.publish("py/q%d" % qos, b"payload %d" % qos, qos=qos)
    info.wait_for_publish(TIMEOUT)
    if not info.is_published():
        fail("QoS %d publication not acknowledged" % qos)
for qos in (0, 1, 2):
    sub.wait_message(lambda m, qos=qos: m == ("py/q%d" % qos, b"payload %d" % qos, qos, False))
if len(sub.messages) != 3:
    fail("duplicates: %r" % sub.messages)
print("qos 0 1 2 passed", flush=True)

info = pub.client.publish("py/retained", b"kept", qos=1, retain=True)
info.wait_for_publish(TIMEOUT)
late = Client("py-late")
late.connect()
late.client.subscribe("py/retained", qos=1)
late.wait_message(lambda m: m == ("py/retained", b"kept", 1, True))
late.stop()
print("retained passed", flush=True)

doomed = Client("py-doomed")
doomed.connect(will=("py/will", b"gone", 1, False))
doomed.client.loop_stop()
doomed.client.socket().close()  # ends without DISCONNECT
sub.wait_message(lambda m: m == ("py/will", b"gone", 1, False))
print("will passed", flush=True)

keeper = Client("py-keeper", clean_session=False)
keeper.connect()
keeper.client.subscribe("py/session", qos=1)
time.sleep(0.2)
keeper.stop()
info = pub.client.publish("py/session", b"while away", qos=1)
info.wait_for_publish(TIMEOUT)
back = Client("py-keeper", clean_session=False)
if back.connect() != 0:
    fail("persistent client refused")
if not back.flags.get("session present"):
    fail("session present not set: %r" % back.flags)
back.wait_message(lambda m: m[:2] == ("py/session", b"while away"))
back.stop()
print("persistent session passed", flush=True)
sub.stop()
pub.stop()

five = Client("py-five", protocol=mqtt.MQTTv5)
rc = five.connect()
five.client.loop_stop()
# The library names an MQTT 5 CONNACK code by its reason-code table.
if not hasattr(rc, "getName"):
    rc = ReasonCodes(mqtt.CONNACK >> 4, identifier=rc)
name = rc.getName()
if name.lower() != "unsupported protocol version":
    fail("MQTT 5 client got %r (%s)" % (rc, name))
print("mqtt 5 refusal passed: " + name, flush=True)
print("all passed", flush=True)
