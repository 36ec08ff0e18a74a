#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the cases of the unit and
end-to-end tests. Run from anywhere; it replaces the seed-* files of every corpus
and leaves every other file (regression inputs of mended faults) alone."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack(">H", len(b)) + b


def remaining(n):
    out = b""
    while True:
        byte = n % 128
        n //= 128
        out += bytes([byte | (0x80 if n else 0)])
        if not n:
            return out


def packet(header, body):
    return bytes([header]) + remaining(len(body)) + body


def connect(cid, flags=0x02, keepalive=60, will=None, user=None, password=None, name="MQIsdp", version=3):
    body = text(name) + bytes([version])
    payload = text(cid)
    if will:
        flags |= 0x04 | (will[2] << 3) | (0x20 if will[3] else 0)
        payload += text(will[0]) + text(will[1])
    if user is not None:
        flags |= 0x80
        payload += text(user)
    if password is not None:
        flags |= 0x40
        payload += text(password)
    return packet(0x10, body + bytes([flags]) + struct.pack(">H", keepalive) + payload)


def publish(topic, payload, qos=0, mid=1, retain=False, dup=False):
    header = 0x30 | (qos << 1) | (1 if retain else 0) | (0x08 if dup else 0)
    body = text(topic) + (struct.pack(">H", mid) if qos else b"") + payload
    return packet(header, body)


def ack(kind, mid):
    return packet(kind, struct.pack(">H", mid))


def subscribe(mid, *filters):
    return packet(0x82, struct.pack(">H", mid) + b"".join(text(f) + bytes([q]) for f, q in filters))


def unsubscribe(mid, *filters):
    return packet(0xA2, struct.pack(">H", mid) + b"".join(text(f) for f in filters))


PINGREQ = bytes([0xC0, 0])
DISCONNECT = bytes([0xE0, 0])
PUBACK, PUBREC, PUBREL, PUBCOMP = 0x40, 0x50, 0x62, 0x70

# The packet streams: (name, settings byte, cut byte, bytes). Settings 0x01 means the
# connection has connected before these bytes, so they start after its CONNECT.
hello = connect("fuzz")
packets = [
    ("connect-clean", 0, 0, hello + DISCONNECT),
    ("connect-every-field", 0, 3,
     connect("fuzz", will=("a/will", b"gone", 1, True), user="u", password="p") + PINGREQ + DISCONNECT),
    ("connect-will-dropped", 0, 0, connect("fuzz", will=("a/w", b"\x00bin\x00", 2, False))),
    ("connect-persistent", 0, 0, connect("fupersist", flags=0) + subscribe(2, ("a/#", 2)) + DISCONNECT),
    ("connect-wrong-protocol", 0, 0, connect("fuzz", name="MQTT")),
    ("connect-version-4", 0, 0, connect("fuzz", version=4)),
    ("connect-empty-id", 0, 0, connect("")),
    ("connect-twice", 0, 0, hello + hello),
    ("connect-user-only", 0x20, 0, connect("fuzz", user="u")),
    ("connect-wrong-password", 0x20, 0, connect("fuzz", user="u", password="x")),
    ("connect-prefix-refused", 0x10, 0, connect("other")),
    ("first-packet-not-connect", 0, 0, PINGREQ),
    ("takeover-subscriber", 0, 2, connect("fusub", flags=0) + ack(PUBACK, 1) + DISCONNECT),
    ("takeover-sleeper", 0x04, 0, connect("fusleeper", flags=0) + ack(PUBACK, 1) + ack(PUBACK, 2)),
    ("publish-qos0", 1, 0, publish("a/b", b"hello")),
    ("publish-qos0-retained", 1, 1, publish("a/r", b"kept", retain=True) + publish("a/r", b"", retain=True)),
    ("publish-qos1", 1, 0, publish("a/b", b"one", qos=1, mid=7)),
    ("publish-qos1-dup", 1, 0, publish("a/b", b"one", qos=1, mid=7) + publish("a/b", b"one", qos=1, mid=7, dup=True)),
    ("publish-qos2-flow", 1, 5, publish("a/b", b"two", qos=2, mid=9) + ack(PUBREL, 9)),
    ("publish-qos2-resent", 1, 0,
     publish("a/b", b"two", qos=2, mid=9) + publish("a/b", b"two", qos=2, mid=9, dup=True) + ack(PUBREL, 9)),
    ("publish-qos3", 1, 0, packet(0x36, text("a/b") + b"\x00\x01x")),
    ("publish-wildcard-topic", 1, 0, publish("a/+", b"x") + publish("a/#", b"x", qos=1)),
    ("publish-sys", 1, 0, publish("$SYS/broker/x", b"x")),
    ("publish-leading-slash", 1, 0, publish("/a//b/", b"x", qos=1, mid=3)),
    ("publish-large", 1, 0x40, publish("a/big", bytes(range(256)) * 20, qos=1, mid=4)),
    ("publish-many-qos1", 0x05, 0, b"".join(publish("a/b", b"%d" % i, qos=1, mid=i + 1) for i in range(8))),
    ("subscribe-retained", 1, 0, subscribe(1, ("a/r", 1), ("a/#", 2), ("#", 0)) + publish("a/x", b"y", qos=2, mid=2)),
    ("subscribe-then-own-flow", 1, 0,
     subscribe(1, ("a/b", 2)) + publish("a/b", b"z", qos=2, mid=5) + ack(PUBREL, 5) + ack(PUBREC, 1) + ack(PUBCOMP, 1)),
    ("subscribe-bad-filters", 1, 0, subscribe(1, ("a/#/b", 0), ("a+", 1), ("", 0), ("a", 3))),
    ("subscribe-acl", 0x09, 0, subscribe(1, ("$SYS/#", 0), ("b/#", 1)) + publish("b/x", b"no", qos=1, mid=2)),
    ("unsubscribe", 1, 0, subscribe(1, ("a/#", 1)) + unsubscribe(2, "a/#", "never") + publish("a/b", b"x")),
    ("acks-without-state", 1, 0, ack(PUBACK, 1) + ack(PUBREC, 2) + ack(PUBREL, 3) + ack(PUBCOMP, 4)),
    ("acks-too-short", 1, 0, packet(0x40, b"\x01") + packet(0x62, b"")),
    ("ping-and-pong", 1, 0, PINGREQ + bytes([0xD0, 0])),
    ("bridge-answers", 1, 0, packet(0x20, b"\x00\x00") + packet(0x90, b"\x00\x01\x01") + packet(0xB0, b"\x00\x01")),
    ("disconnect-with-body", 1, 0, packet(0xE0, b"x")),
    ("reserved-types", 1, 0, bytes([0x00, 0x00, 0xF0, 0x00])),
    ("length-five-bytes", 1, 0, bytes([0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F])),
    ("length-huge-announced", 1, 0, bytes([0x30, 0xFF, 0xFF, 0xFF, 0x7F]) + b"\x00\x01a"),
    ("topic-log", 0x03, 0, subscribe(1, ("$SYS/broker/log/#", 0)) + publish("a/b", b"x", qos=1, mid=2) + DISCONNECT),
]

config_example = open(os.path.join(here, "..", "..", "kestrelix.conf.example"), "rb").read()
configs = [
    ("example", config_example),
    ("example-reload", config_example + b"#reload\n" + config_example.replace(b"#", b"")),
    ("plain-settings", b"port 1885\nallow_anonymous false\nautosave_interval 60\nretry_interval 5\n"
     b"sys_interval 10\nstore_clean_interval 0\npid_file /tmp/x.pid\nuser nobody\n"),
    ("blanks-and-ends", b"# a comment\n\n\r\n  port   1885   extra  \r\r\nsys_interval 30\nport 1886"),
    ("bad-values", b"port 0\nport 65536\nport abc\nport 4294968179\nport\nallow_anonymous yes\nPort 1\n"),
    ("log-words", b"log_dest stdout\nlog_dest stderr\nlog_dest topic\nlog_dest syslog\nlog_dest none\n"
     b"log_type error\nlog_type warning\nlog_type notice\nlog_type information\nlog_type debug\nlog_type all\n"),
    ("listener", b"listener 1884 127.0.0.1\nmount_point m/\nmax_connections 5\nlistener 1885\nbind_address ::1\n"),
    ("bridge", b"connection b1\naddress remote:1885 other:1886\ntopic a/# both\ntopic b in\ntopic c\n"
     b"clientid cid\nusername u\npassword p\ncleansession true\nkeepalive_interval 30\n"
     b"connection b2\naddresses h\ntopic x out\n"),
    ("limits-and-files", b"max_inflight_messages 2\nmax_queued_messages 3\npersistence true\n"
     b"persistence_location /tmp/\npersistence_file k.db\npassword_file /nonexistent\nacl_file /nonexistent\n"
     b"clientid_prefixes ab\n#reload\nmax_inflight_messages 0\npersistence false\nclientid_prefixes\n"),
    ("unsupported", b"trace_level 1\nround_robin x\nidle_timeout 3\n"),
]

readme_passwords = b"alice:wonderland\nsensor-gateway:0f8c2b1e\nmaintenance\n"
readme_acl = (b"# anonymous clients may only read the broker's status\ntopic read $SYS/#\n\nuser alice\n"
              b"topic home/#\ntopic read weather/+\n\nuser sensor-gateway\ntopic write sensors/#\n")
US = b"\x1f"
security = [
    ("readme-alice", US.join([readme_passwords, readme_acl, b"alice", b"wonderland", b"home/kitchen"])),
    ("readme-gateway", US.join([readme_passwords, readme_acl, b"sensor-gateway", b"0f8c2b1e", b"sensors/t"])),
    ("readme-anonymous", US.join([readme_passwords, readme_acl, b"", b"", b"$SYS/broker/uptime"])),
    ("two-passwords", US.join([b"bob:one\nbob:two\nname:pass:more\n::bob:pw\r\nname:\n", b"", b"bob", b"two", b"a"])),
    ("acl-patterns", US.join([b"", b"topic a/+/c\ntopic write /x/#\ntopic read #\nuser bob\ntopic +/+\nuser\n"
                              b"topic\ntopic bogus a\nuser bob\ntopic b/#\n", b"bob", b"", b"/x/y"])),
    ("empty-files", US.join([b"", b"", b"bob", b"pw", b"a/b"])),
]


def le64(n):
    return struct.pack("<Q", n)


def chunk(kind, body):
    return struct.pack(">HI", kind, len(body)) + body


header = b"\x00\xb5\x00kestrelix db" + b"\x00" * 4 + b"\x00\x00\x00\x01"
assert len(header) == 23
cfg_id1 = chunk(1, b"\x00\x08" + le64(1))
msg_id1 = chunk(2, le64(1) + text(b"") + b"\x00\x00\x00\x00" + text("t") + b"\x01\x01" + struct.pack(">I", 1) + b"x")


def stored(ident, origin, origin_mid, topic, qos, retain, payload):
    return chunk(2, le64(ident) + text(origin) + struct.pack(">HH", origin_mid, 0) + text(topic)
                 + bytes([qos, retain]) + struct.pack(">I", len(payload)) + payload)


def client_msg(cid, ident, mid, qos, retain, flow, state, dup):
    return chunk(3, text(cid) + le64(ident) + struct.pack(">H", mid) + bytes([qos, retain, flow, state, dup]))


def retain(ident):
    return chunk(4, le64(ident))


def sub(cid, topic, qos):
    return chunk(5, text(cid) + text(topic) + bytes([qos]))


full = (header + chunk(1, b"\x00\x08" + le64(9)) + stored(1, "pub", 5, "a/b", 1, 1, b"hello")
        + stored(2, "c1", 6, "q/r", 2, 0, b"in") + stored(3, "", 0, "$SYS/broker/version", 2, 1, b"v")
        + stored(4, "c2", 0, "/lead/slash", 0, 0, b"")
        + client_msg("c1", 1, 3, 1, 0, 1, 3, 0) + client_msg("c1", 2, 6, 2, 0, 0, 8, 1)
        + client_msg("c2", 4, 0, 0, 0, 1, 1, 0) + client_msg("c2", 1, 9, 1, 1, 1, 11, 0)
        + retain(1) + retain(3) + sub("c1", "a/#", 2) + sub("c2", "+/b", 0) + sub("c2", "/lead/#", 1))
header2 = header[:-1] + b"\x02"


def be64(n):
    return struct.pack(">Q", n)


def stored5(ident, topic, payload, expires_at, properties):
    tail = be64(expires_at) + struct.pack(">I", len(properties)) + properties
    return chunk(2, le64(ident) + text("pub") + struct.pack(">HH", 1, 0) + text(topic) + bytes([1, 1])
                 + struct.pack(">I", len(payload)) + payload + tail)


def session5(cid, expiry, ends_at):
    return chunk(6, text(cid) + bytes([5]) + struct.pack(">I", expiry) + be64(ends_at))


# Level-5 records: a stored message with an expiry time and forwarded properties
# (payload format, content type, a user property), a delivery with a subscription
# identifier, subscriptions with options and identifiers, and sessions with expiries.
forwarded = b"\x01\x01\x03" + text("text/plain") + b"\x26" + text("k") + text("v")
full5 = (header2 + chunk(1, b"\x00\x08" + le64(3)) + stored5(1, "a/b", b"hello", 4102444800, forwarded)
         + stored5(2, "a/c", b"x", 0, b"\x09" + text("corr")) + stored(3, "", 0, "plain", 0, 0, b"p")
         + session5("c5", 120, 4102444800) + client_msg("c5", 1, 3, 1, 0, 1, 3, 0)
         + chunk(3, text("c5") + le64(2) + struct.pack(">H", 4) + bytes([1, 0, 1, 2, 0]) + struct.pack(">I", 9))
         + session5("forever", 0xFFFFFFFF, 0) + session5("counting", 30, 0)
         + retain(1) + chunk(5, text("c5") + text("a/+") + bytes([1, 0x0C]) + struct.pack(">I", 9))
         + chunk(5, text("c5") + text("z") + bytes([2, 0]) + struct.pack(">I", 268435455)) + sub("old", "a/#", 1))
persist = [
    ("full", full),
    ("level5-full", full5),
    ("level5-tails-in-version-1", header + full5[23:]),
    ("level5-property-not-forwarded", header2 + cfg_id1 + stored5(1, "t", b"x", 0, b"\x23\x00\x01")),
    ("level5-session-level-4", header2 + cfg_id1 + chunk(6, text("c") + bytes([4]) + struct.pack(">I", 1) + be64(0))),
    ("level5-subscription-option-unknown", header2 + cfg_id1 + chunk(5, text("c") + text("t") + bytes([1, 0x30, 0, 0, 0, 1]))),
    ("empty-broker", header + chunk(1, b"\x01\x08" + bytes(range(1, 9)))),
    ("version-0", header[:-1] + b"\x00" + cfg_id1),
    ("one-byte-after", header + cfg_id1 + msg_id1 + b"\x00"),
    ("unknown-chunks", header + cfg_id1 + chunk(0, b"") + chunk(9, b"abc") + msg_id1),
    ("retained-unknown-id", header + cfg_id1 + retain(9)),
    ("cfg-longer", header + chunk(1, b"\x00\x08" + le64(1) + b"\xaa\xbb") + msg_id1),
    ("id-beyond-last", header + cfg_id1 + stored(5, "", 0, "t", 1, 1, b"x")),
    ("empty-file", b""),
    ("short-magic", header[:10]),
    ("foreign", b"SQLite format 3\x00\x01\x02"),
    ("newer-version", header[:-1] + b"\x03"),
    ("dbid-size-4", header + chunk(1, b"\x00\x04\x01\x00\x00\x00")),
    ("cut-in-chunk", header + chunk(1, b"\x00\x08" + le64(1))[:-1]),
    ("stored-qos-3", header + cfg_id1 + stored(1, "", 0, "t", 3, 1, b"x")),
    ("store-id-twice", header + cfg_id1 + msg_id1 + msg_id1),
    ("client-msg-unknown-store", header + cfg_id1 + msg_id1 + client_msg("c", 2, 7, 1, 0, 1, 3, 0)),
    ("client-msg-state-12", header + cfg_id1 + msg_id1 + client_msg("c", 1, 7, 1, 0, 1, 12, 0)),
    ("subscription-qos-3", header + cfg_id1 + sub("c", "t", 3)),
]


def write(target, name, content):
    directory = os.path.join(here, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "seed-" + name), "wb") as out:
        out.write(content)


for target in ("packets", "config", "security", "persist"):
    directory = os.path.join(here, "corpus", target)
    if os.path.isdir(directory):
        for old in os.listdir(directory):
            if old.startswith("seed-"):
                os.remove(os.path.join(directory, old))
for name, settings, cut, stream in packets:
    write("packets", name, bytes([settings, cut]) + stream)
for name, content in configs:
    write("config", name, content)
for name, content in security:
    write("security", name, content)
for name, content in persist:
    write("persist", name, content)
