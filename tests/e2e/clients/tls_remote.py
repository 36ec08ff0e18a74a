#!/usr/bin/python3
"""A remote broker for the TLS bridge tests, with python3's ssl module: it takes one
connection at a time on 127.0.0.1 (or on every address --host resolves to), speaks just enough MQTT 3.1 (CONNACK 0, SUBACK,
the acknowledgements of PUBLISH, PINGRESP) and prints what it saw, one line each:
"ready <port>", "first byte <hex>" (the first byte on the wire, before any TLS),
"sni <name>", "handshake failed: <reason>", "client certificate <CN>",
"connect <client id>", "subscribe <filter>", "publish <topic> <payload hex>".
After each PUBLISH it sends one to "in/echo" of --echo-size bytes and a short one to
"in/after", in one write.
With --silent it takes connections and never answers."""
import argparse
import select
import socket
import ssl


def say(text):
    print(text, flush=True)


def read_exact(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise EOFError("closed by the peer")
        data += chunk
    return data


def read_packet(conn):
    header = read_exact(conn, 1)[0]
    length, multiplier = 0, 1
    while True:
        byte = read_exact(conn, 1)[0]
        length += (byte & 0x7F) * multiplier
        multiplier *= 128
        if not byte & 0x80:
            break
    return header, read_exact(conn, length)


def packet(header, body):
    length, digits = len(body), b""
    while True:
        byte = length % 128
        length //= 128
        digits += bytes([byte | (0x80 if length else 0)])
        if not length:
            break
    return bytes([header]) + digits + body


def text_at(body, pos):
    length = int.from_bytes(body[pos:pos + 2], "big")
    return body[pos + 2:pos + 2 + length].decode(), pos + 2 + length


def serve(conn, echo_size):
    while True:
        header, body = read_packet(conn)
        kind = header & 0xF0
        if kind == 0x10:
            _, pos = text_at(body, 0)
            client_id, _ = text_at(body, pos + 4)
            say(f"connect {client_id}")
            conn.sendall(packet(0x20, b"\x00\x00"))
        elif kind == 0x80:
            pos, granted = 2, b""
            while pos < len(body):
                topic, pos = text_at(body, pos)
                granted += body[pos:pos + 1]
                pos += 1
                say(f"subscribe {topic}")
            conn.sendall(packet(0x90, body[0:2] + granted))
        elif kind == 0x30:
            qos = (header >> 1) & 3
            topic, pos = text_at(body, 0)
            mid = body[pos:pos + 2] if qos else b""
            say(f"publish {topic} {body[pos + len(mid):].hex()}")
            if qos == 1:
                conn.sendall(packet(0x40, mid))
            elif qos == 2:
                conn.sendall(packet(0x50, mid))
            # In one write: the last record holds the end of the echo and the whole
            # of a short publication after it.
            echo = bytes(i % 251 for i in range(echo_size))
            conn.sendall(packet(0x30, b"\x00\x07in/echo" + echo) + packet(0x30, b"\x00\x08in/after" + b"done"))
        elif kind == 0x60:
            conn.sendall(packet(0x70, body[0:2]))
        elif kind == 0xC0:
            conn.sendall(packet(0xD0, b""))
        elif kind == 0xE0:
            return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca", help="require a client certificate from this CA")
    parser.add_argument("--echo-size", type=int, default=16)
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--host", default="127.0.0.1",
                        help="listen on every address this name resolves to, on one port")
    args = parser.parse_args()

    # A bridge that dials a name reaches whichever of its addresses it tries first, so
    # the server listens on each of them, on the port the first one was given.
    listeners = []
    port = 0
    seen = set()
    for family, kind, proto, _, address in socket.getaddrinfo(args.host, None, type=socket.SOCK_STREAM):
        if address[0] in seen:  # a hosts file may name an address twice
            continue
        seen.add(address[0])
        one = socket.socket(family, kind, proto)
        one.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            one.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        one.bind((address[0], port) + tuple(address[2:]))
        one.listen(8)
        port = one.getsockname()[1]
        listeners.append(one)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if args.cert:
        context.load_cert_chain(args.cert, args.key)
    if args.client_ca:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(args.client_ca)
    context.sni_callback = lambda _socket, name, _context: say(f"sni {name}")
    say(f"ready {port}")
    held = []
    while True:
        ready, _, _ = select.select(listeners, [], [])
        conn, _ = ready[0].accept()
        if args.silent:
            held.append(conn)
            say("accepted")
            continue
        conn.settimeout(30)
        say(f"first byte {conn.recv(1, socket.MSG_PEEK).hex()}")
        try:
            tls = context.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError) as error:
            say(f"handshake failed: {error}")
            conn.close()
            continue
        certificate = tls.getpeercert()
        if certificate:
            fields = dict(pair[0] for pair in certificate["subject"])
            say(f"client certificate {fields.get('commonName')}")
        try:
            serve(tls, args.echo_size)
        except (EOFError, OSError, ssl.SSLError) as error:
            say(f"closed: {error}")
        tls.close()


if __name__ == "__main__":
    main()
