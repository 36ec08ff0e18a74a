"""Paho Python over TLS against a broker on 127.0.0.1.

usage: paho_tls_check.py PORT CAFILE [--cert FILE --key FILE] [--user NAME] TOPIC...

Connects at Paho's default level (3.1.1), then for each topic subscribes, publishes
one message to it and waits for it to come back. Prints "connected", or "refused N"
with the CONNACK code, or "tls error: ..." when the handshake fails; then one line per
topic: "received TOPIC" or "missing TOPIC". Exits 0 once it has printed its lines.
"""
import argparse
import queue
import ssl
import sys

import paho.mqtt.client as mqtt

args = argparse.ArgumentParser()
args.add_argument("port", type=int)
args.add_argument("cafile")
args.add_argument("--cert")
args.add_argument("--key")
args.add_argument("--user")
args.add_argument("topics", nargs="*")
opts = args.parse_intermixed_args()

try:
    client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id="paho-tls")
except AttributeError:  # paho-mqtt before 2.0
    client = mqtt.Client(client_id="paho-tls")
client.tls_set(ca_certs=opts.cafile, certfile=opts.cert, keyfile=opts.key)
if opts.user:
    client.username_pw_set(opts.user, "secret")

connacks = queue.Queue()
messages = queue.Queue()
client.on_connect = lambda c, u, f, rc, *rest: connacks.put(int(getattr(rc, "value", rc)))
client.on_message = lambda c, u, m: messages.put(m.topic)

try:
    client.connect("127.0.0.1", opts.port, keepalive=30)
except (ssl.SSLError, OSError) as error:
    print(f"tls error: {error}")
    sys.exit(0)
client.loop_start()
try:
    code = connacks.get(timeout=3)
except queue.Empty:
    print("tls error: no CONNACK")
    sys.exit(0)
if code != 0:
    print(f"refused {code}")
    sys.exit(0)
print("connected")
for topic in opts.topics:
    client.subscribe(topic, qos=1)
    client.publish(topic, "hello", qos=1).wait_for_publish(timeout=5)
    try:
        got = messages.get(timeout=2)
        print(f"received {got}" if got == topic else f"missing {topic}")
    except queue.Empty:
        print(f"missing {topic}")
client.disconnect()
client.loop_stop()
