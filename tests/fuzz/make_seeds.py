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


def connect(cid, flags=0x02, keepalive=60, will=None, user=None, password=None, name="MQIsdp", version=3,
            properties=b""):
    """At level 5, properties is the CONNECT's property block and a will carries its
    own as a fifth element."""
    body = text(name) + bytes([version])
    payload = text(cid)
    if will:
        flags |= 0x04 | (will[2] << 3) | (0x20 if will[3] else 0)
        payload += (will[4] if len(will) > 4 else b"") + text(will[0]) + text(will[1])
    if user is not None:
        flags |= 0x80
        payload += text(user)
    if password is not None:
        flags |= 0x40
        payload += text(password)
    return packet(0x10, body + bytes([flags]) + struct.pack(">H", keepalive) + properties + payload)


def publish(topic, payload, qos=0, mid=1, retain=False, dup=False, properties=b""):
    header = 0x30 | (qos << 1) | (1 if retain else 0) | (0x08 if dup else 0)
    body = text(topic) + (struct.pack(">H", mid) if qos else b"") + properties + payload
    return packet(header, body)


def ack(kind, mid):
    return packet(kind, struct.pack(">H", mid))


def subscribe(mid, *filters):
    return packet(0x82, struct.pack(">H", mid) + b"".join(text(f) + bytes([q]) for f, q in filters))


def unsubscribe(mid, *filters):
    return packet(0xA2, struct.pack(">H", mid) + b"".join(text(f) for f in filters))


def props(*properties):
    """A level-5 property block: its length, then the properties."""
    block = b"".join(properties)
    return remaining(len(block)) + block


def p_byte(ident, value):
    return bytes([ident, value])


def p_u16(ident, value):
    return bytes([ident]) + struct.pack(">H", value)


def p_u32(ident, value):
    return bytes([ident]) + struct.pack(">I", value)


def p_vbi(ident, value):
    return bytes([ident]) + remaining(value)


def p_str(ident, value):
    return bytes([ident]) + text(value)


def p_pair(name, value):
    return b"\x26" + text(name) + text(value)


# Property identifiers
PAYLOAD_FORMAT, MESSAGE_EXPIRY, CONTENT_TYPE, RESPONSE_TOPIC, CORRELATION = 0x01, 0x02, 0x03, 0x08, 0x09
SUBSCRIPTION_ID, SESSION_EXPIRY, AUTH_METHOD, AUTH_DATA, REQUEST_PROBLEM = 0x0B, 0x11, 0x15, 0x16, 0x17
WILL_DELAY, REQUEST_RESPONSE, REASON_STRING, RECEIVE_MAXIMUM = 0x18, 0x19, 0x1F, 0x21
TOPIC_ALIAS_MAXIMUM, TOPIC_ALIAS, MAXIMUM_PACKET_SIZE = 0x22, 0x23, 0x27
# Every property a PUBLISH may carry from a client, as subscribers get them.
FORWARDED = (p_byte(PAYLOAD_FORMAT, 1), p_str(CONTENT_TYPE, "text/plain"), p_str(RESPONSE_TOPIC, "a/reply"),
             p_str(CORRELATION, b"\x00\x01id"), p_pair("k", "v"), p_pair("k", "w"))


def connect5(cid, flags=0x02, keepalive=60, properties=b"\x00", will=None, user=None, password=None):
    """will: (topic, payload, qos, retain, will properties block)."""
    return connect(cid, flags, keepalive, will, user, password, "MQTT", 5, properties)


def publish5(topic, payload, qos=0, mid=1, properties=b"\x00", retain=False, dup=False):
    return publish(topic, payload, qos, mid, retain, dup, properties)


def ack5(kind, mid, reason=None, properties=None):
    body = struct.pack(">H", mid)
    if reason is not None:
        body += bytes([reason])
        if properties is not None:
            body += properties
    return packet(kind, body)


def subscribe5(mid, properties, *filters):
    """filters: (filter, options byte)."""
    return packet(0x82, struct.pack(">H", mid) + properties + b"".join(text(f) + bytes([o]) for f, o in filters))


def unsubscribe5(mid, properties, *filters):
    return packet(0xA2, struct.pack(">H", mid) + properties + b"".join(text(f) for f in filters))


def disconnect5(reason, properties=props()):
    return packet(0xE0, bytes([reason]) + properties)


def auth(reason, properties=props()):
    return packet(0xF0, bytes([reason]) + properties)


PINGREQ = bytes([0xC0, 0])
DISCONNECT = bytes([0xE0, 0])
PUBACK, PUBREC, PUBREL, PUBCOMP = 0x40, 0x50, 0x62, 0x70

# The packet streams: (name, settings byte, cut byte, bytes). Settings 0x01 means the
# connection has connected before these bytes, so they start after its CONNECT; 0x40
# makes the subscriber (and that CONNECT) level 5.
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
    # Level 5: every packet type with properties, and broken property blocks.
    ("v5-connect-every-property", 0, 3,
     connect5("fuzz", properties=props(p_u32(SESSION_EXPIRY, 30), p_u16(RECEIVE_MAXIMUM, 4),
                                       p_u32(MAXIMUM_PACKET_SIZE, 1024), p_u16(TOPIC_ALIAS_MAXIMUM, 2),
                                       p_byte(REQUEST_RESPONSE, 1), p_byte(REQUEST_PROBLEM, 0), p_pair("who", "me")),
              will=("a/will", b"gone", 1, True,
                    props(p_u32(WILL_DELAY, 0), p_u32(MESSAGE_EXPIRY, 10), *FORWARDED)),
              user="u", password="p") + PINGREQ + disconnect5(0, props(p_u32(SESSION_EXPIRY, 0)))),
    ("v5-connect-will-delay-dropped", 0, 0,
     connect5("fuzz", properties=props(p_u32(SESSION_EXPIRY, 10)),
              will=("a/w", b"later", 2, False, props(p_u32(WILL_DELAY, 5))))),
    ("v5-connect-will-with-disconnect-04", 0, 0,
     connect5("fuzz", will=("a/w", b"asked", 0, False, props())) + disconnect5(0x04, props(p_str(REASON_STRING, "bye")))),
    ("v5-connect-empty-id-assigned", 0, 0, connect5("") + PINGREQ),
    ("v5-connect-empty-id-persistent", 0, 0, connect5("", flags=0, properties=props(p_u32(SESSION_EXPIRY, 9)))),
    ("v5-connect-persistent-never-expires", 0, 0,
     connect5("fupersist", flags=0, properties=props(p_u32(SESSION_EXPIRY, 0xFFFFFFFF)))
     + subscribe5(2, props(), ("a/#", 2)) + disconnect5(0)),
    ("v5-connect-keepalive-0-and-long", 0, 0, connect5("fuzz", keepalive=0) + connect5("fuzz", keepalive=65535)),
    ("v5-connect-auth-method", 0, 0,
     connect5("fuzz", properties=props(p_str(AUTH_METHOD, "SCRAM-SHA-1"), p_str(AUTH_DATA, b"\x01\x02")))),
    ("v5-connect-wrong-password", 0x20, 0, connect5("fuzz", user="u", password="x")),
    ("v5-connect-prefix-refused", 0x10, 0, connect5("other")),
    ("v5-connect-reserved-flag", 0, 0, connect5("fuzz", flags=0x03)),
    ("v5-connect-receive-maximum-0", 0, 0, connect5("fuzz", properties=props(p_u16(RECEIVE_MAXIMUM, 0)))),
    ("v5-connect-duplicate-session-expiry", 0, 0,
     connect5("fuzz", properties=props(p_u32(SESSION_EXPIRY, 1), p_u32(SESSION_EXPIRY, 2)))),
    ("v5-connect-packet-size-0", 0, 0, connect5("fuzz", properties=props(p_u32(MAXIMUM_PACKET_SIZE, 0)))),
    ("v5-connect-auth-data-alone", 0, 0, connect5("fuzz", properties=props(p_str(AUTH_DATA, b"x")))),
    ("v5-connect-will-bad-property", 0, 0,
     connect5("fuzz", will=("a/w", b"x", 1, False, props(p_u16(TOPIC_ALIAS, 1))))),
    ("v5-takeover-subscriber", 0x40, 2, connect5("fusub", flags=0) + ack5(PUBACK, 1) + disconnect5(0x8E)),
    ("v5-takes-over-31-subscriber", 0, 0, connect5("fusub", flags=0) + ack5(PUBACK, 1)),
    ("v5-takeover-sleeper", 0x04, 0, connect5("fusleeper", flags=0) + ack5(PUBACK, 1, 0) + ack5(PUBACK, 2, 0x10)),
    ("v5-31-publisher-to-5-subscriber", 0x40, 0, hello + publish("a/b", b"x", qos=2, mid=3) + ack(PUBREL, 3)),
    ("v5-publish-qos0-properties", 0x41, 0, publish5("a/b", b"hello", properties=props(*FORWARDED))),
    ("v5-publish-qos1-expiry", 0x41, 0,
     publish5("a/b", b"one", qos=1, mid=7, properties=props(p_u32(MESSAGE_EXPIRY, 1), *FORWARDED))),
    ("v5-publish-qos2-flow", 0x41, 5,
     publish5("a/b", b"two", qos=2, mid=9, properties=props(*FORWARDED)) + ack5(PUBREL, 9, 0, props())),
    ("v5-publish-qos2-resent", 0x41, 0,
     publish5("a/b", b"two", qos=2, mid=9) + publish5("a/b", b"two", qos=2, mid=9, dup=True) + ack5(PUBREL, 9)),
    ("v5-publish-retained-properties", 0x41, 1,
     publish5("a/r", b"kept", qos=1, mid=2, retain=True, properties=props(p_u32(MESSAGE_EXPIRY, 60), *FORWARDED))
     + subscribe5(3, props(), ("a/r", 0x01), ("a/r", 0x09), ("a/r", 0x11), ("a/r", 0x21))
     + publish5("a/r", b"", retain=True)),
    ("v5-publish-topic-alias", 0x41, 0,
     publish5("a/b", b"set", properties=props(p_u16(TOPIC_ALIAS, 1)))
     + publish5("", b"used", qos=1, mid=2, properties=props(p_u16(TOPIC_ALIAS, 1)))
     + publish5("a/c", b"moved", properties=props(p_u16(TOPIC_ALIAS, 1)))
     + publish5("", b"again", properties=props(p_u16(TOPIC_ALIAS, 1)))),
    ("v5-publish-alias-unknown", 0x41, 0, publish5("", b"x", properties=props(p_u16(TOPIC_ALIAS, 2)))),
    ("v5-publish-alias-0", 0x41, 0, publish5("a/b", b"x", properties=props(p_u16(TOPIC_ALIAS, 0)))),
    ("v5-publish-alias-too-high", 0x41, 0, publish5("a/b", b"x", properties=props(p_u16(TOPIC_ALIAS, 11)))),
    ("v5-publish-empty-topic-no-alias", 0x41, 0, publish5("", b"x", qos=1)),
    ("v5-publish-subscription-id", 0x41, 0, publish5("a/b", b"x", properties=props(p_vbi(SUBSCRIPTION_ID, 1)))),
    ("v5-publish-duplicate-property", 0x41, 0,
     publish5("a/b", b"x", properties=props(p_byte(PAYLOAD_FORMAT, 0), p_byte(PAYLOAD_FORMAT, 1)))),
    ("v5-publish-wrong-property", 0x41, 0, publish5("a/b", b"x", properties=props(p_u32(SESSION_EXPIRY, 1)))),
    ("v5-publish-unknown-property", 0x41, 0, publish5("a/b", b"x", properties=props(b"\x7f\x00"))),
    ("v5-publish-length-past-end", 0x41, 0, packet(0x30, text("a/b") + b"\x10\x01")),
    ("v5-publish-length-five-bytes", 0x41, 0, packet(0x30, text("a/b") + b"\xff\xff\xff\xff\x7f")),
    ("v5-publish-string-past-block", 0x41, 0, packet(0x30, text("a/b") + b"\x03\x03\x00\x09x")),
    ("v5-publish-format-2", 0x41, 0, publish5("a/b", b"x", properties=props(p_byte(PAYLOAD_FORMAT, 2)))),
    ("v5-publish-bad-utf8-payload", 0x41, 0,
     publish5("a/b", b"\xff\xfe", properties=props(p_byte(PAYLOAD_FORMAT, 1)))),
    ("v5-publish-pair-without-value", 0x41, 0, publish5("a/b", b"x", properties=b"\x04\x26\x00\x01k")),
    ("v5-publish-too-large-for-subject", 0x41, 0x40,
     subscribe5(1, props(), ("a/big", 1)) + publish5("a/big", bytes(range(256)) * 2, qos=1, mid=4)),
    ("v5-publish-beyond-receive-maximum", 0x45, 0,
     b"".join(publish5("a/b", b"%d" % i, qos=2, mid=i + 1) for i in range(12))),
    ("v5-acks-with-reasons", 0x41, 0,
     subscribe5(1, props(p_pair("k", "v")), ("a/b", 2)) + publish5("a/b", b"z", qos=2, mid=5) + ack5(PUBREL, 5)
     + ack5(PUBREC, 1, 0x10, props(p_str(REASON_STRING, "no one"))) + ack5(PUBCOMP, 1, 0x92, props())
     + publish5("a/b", b"y", qos=1, mid=6) + ack5(PUBACK, 2, 0x80, props(p_pair("why", "because")))),
    ("v5-acks-bad-property", 0x41, 0, ack5(PUBACK, 1, 0, props(p_u16(TOPIC_ALIAS, 1))) + ack5(PUBREC, 2, 0, b"\x05")),
    ("v5-acks-without-state", 0x41, 0,
     ack5(PUBACK, 1, 0) + ack5(PUBREC, 2, 0x80) + ack5(PUBREL, 3, 0x92) + ack5(PUBCOMP, 4, 0x92)),
    ("v5-subscribe-options", 0x41, 0,
     subscribe5(1, props(p_vbi(SUBSCRIPTION_ID, 268435455), p_pair("k", "v")),
                ("a/b", 0x06), ("a/+", 0x09), ("#", 0x12), ("a/#", 0x22), ("a/c", 0x30), ("a/d", 0xC1))
     + publish5("a/b", b"mine", qos=1, mid=2)),
    ("v5-subscribe-sub-id-0", 0x41, 0, subscribe5(1, props(p_vbi(SUBSCRIPTION_ID, 0)), ("a/b", 1))),
    ("v5-subscribe-two-sub-ids", 0x41, 0,
     subscribe5(1, props(p_vbi(SUBSCRIPTION_ID, 1), p_vbi(SUBSCRIPTION_ID, 2)), ("a/b", 1))),
    ("v5-subscribe-shared", 0x41, 0,
     subscribe5(1, props(), ("$share/g/a/#", 0x02), ("$share/h/a/b", 0x05), ("$share/g", 1), ("$share//a", 1),
                ("$share/g+/a", 1), ("$share/g/", 1))
     + b"".join(publish5("a/b", b"%d" % i, qos=1, mid=i + 2) for i in range(4))),
    ("v5-shared-member-leaves-unacked", 0x41, 0,
     subscribe5(1, props(), ("$share/g/a/#", 2)) + publish5("a/x", b"one", qos=1, mid=2)
     + publish5("a/y", b"two", qos=2, mid=3) + ack5(PUBREL, 3)),
    ("v5-unsubscribe", 0x41, 0,
     subscribe5(1, props(), ("a/#", 1), ("$share/g/a/b", 1))
     + unsubscribe5(2, props(p_pair("k", "v")), "a/#", "never", "$share/g/a/b") + publish5("a/b", b"x")),
    ("v5-unsubscribe-bad-property", 0x41, 0, unsubscribe5(2, props(p_vbi(SUBSCRIPTION_ID, 1)), "a/#")),
    ("v5-ping-and-disconnect-reason", 0x41, 0, PINGREQ + disconnect5(0x00, props(p_u32(SESSION_EXPIRY, 5)))),
    ("v5-disconnect-bad", 0x41, 0, disconnect5(0x8B, props(p_u32(SESSION_EXPIRY, 1), p_u32(SESSION_EXPIRY, 2)))),
    ("v5-disconnect-short", 0x41, 0, packet(0xE0, b"\x04")),
    ("v5-auth", 0x41, 0, auth(0x18, props(p_str(AUTH_METHOD, "SCRAM-SHA-1"), p_str(AUTH_DATA, b"x")))),
    ("v5-auth-first", 0, 0, auth(0x00)),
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


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def checked(records, generation=0):
    """A file of version 4, what every save writes: the records, then the end chunk
    with the journal generation and the CRC-32C of every byte before the CRC."""
    head = header[:-1] + b"\x04" + records + struct.pack(">HI", 8, 12) + be64(generation)
    return head + struct.pack(">I", crc32c(head))


will5 = chunk(7, text("c5") + be64(1) + bytes([1, 0, 1]) + struct.pack(">I", 30) + text("w/c5")
              + struct.pack(">I", 1) + b"x" + struct.pack(">I", len(forwarded)) + forwarded + b"\x01" + text("alice"))
checked_full = checked(full5[23:] + will5, 7)


# The journal: a header with its generation, then frames of one pass each, every frame
# its length, the checksum of length, sequence number and records, the sequence
# number, and the records (the snapshot's chunks, a session whole inside chunk 16,
# entries appended to its list inside chunk 19).
def journal(generation, *frames, sequences=None):
    head = b"\x00\xb5\x00kestrelix jl" + struct.pack(">IQ", 1, generation)
    out = head + struct.pack(">I", crc32c(head))
    for sequence, records in zip(sequences or range(1, len(frames) + 1), frames):
        length_and_sequence = struct.pack(">I", len(records)) + be64(sequence)
        crc = crc32c(length_and_sequence + records)
        out += struct.pack(">II", len(records), crc) + be64(sequence) + records
    return out


def session_record(cid, *inner):
    return chunk(16, text(cid) + b"".join(inner))


journal_frames = (
    sub("c1", "a/#", 2) + sub("c5", "$share/g/a/+", 1),
    stored(1, "pub", 5, "a/b", 1, 0, b"hello") + session_record("c1", client_msg("c1", 1, 3, 1, 0, 1, 2, 0)),
    stored(2, "pub", 6, "a/r", 1, 1, b"kept") + retain(2)
    + session_record("c5", session5("c5", 60, 0), client_msg("c5", 2, 0, 1, 0, 1, 11, 0)),
    stored(3, "pub", 7, "a/c", 2, 0, b"more") + chunk(19, text("c1") + client_msg("c1", 3, 0, 2, 0, 1, 11, 0)),
    session_record("c1") + chunk(18, text("c1") + text("a/#") + b"\x00") + chunk(17, text("c5")),
)
journal_full = journal(0, *journal_frames)
journal_damaged = bytearray(journal_full)
journal_damaged[31 + 16 + 3] ^= 0x40  # in the first frame, with whole frames behind it

persist = [
    ("checked-full", checked_full),
    ("checked-empty-broker", checked(chunk(1, b"\x01\x08" + bytes(range(1, 9))))),
    ("checked-sum-wrong", checked_full[:-1] + bytes([checked_full[-1] ^ 1])),
    ("checked-byte-after", checked_full + b"\x00"),
    ("checked-no-end", checked_full[:-18]),
    ("checked-end-in-version-3", header[:-1] + b"\x03" + checked_full[23:]),
    ("checked-stored-qos-3", checked(cfg_id1 + stored(1, "", 0, "t", 3, 1, b"x"))),
    ("journal", journal_full),
    ("journal-torn-tail", journal_full[:-5]),
    ("journal-damaged-middle", bytes(journal_damaged)),
    ("journal-sequence-gap", journal(0, *journal_frames[:2], sequences=[1, 3])),
    ("journal-newer-generation", journal(4, journal_frames[0])),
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
    ("newer-version", header[:-1] + b"\x05"),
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
