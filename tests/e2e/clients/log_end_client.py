#!/usr/bin/python3
"""One MQTT 3.1.1 connection over tcp, tls, ws or wss, with python3's ssl module and
raw bytes, ended one way, for the log tests. Prints "port <local port>", then
"connack <code>" once the CONNACK came, then ends the connection as --end says:
  disconnect  a DISCONNECT, then the socket closed
  close       the socket closed (through TLS: without close_notify)
  notify      TLS close_notify, then the socket closed
  badframe    (ws, wss) an unmasked frame, which the server must refuse
"""
import argparse
import socket
import ssl
import time

UPGRADE = (b"GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           b"Sec-WebSocket-Protocol: mqtt\r\n\r\n")


def frame(payload, masked=True):
    head = bytes([0x82, (0x80 if masked else 0) | len(payload)])
    if not masked:
        return head + payload
    mask = b"\x01\x02\x03\x04"
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_until(conn, marker):
    data = b""
    while marker not in data:
        chunk = conn.recv(4096)
        if not chunk:
            raise EOFError("closed by the peer")
        data += chunk
    return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("transport", choices=["tcp", "tls", "ws", "wss"])
    parser.add_argument("--ca")
    parser.add_argument("--id", default="c1")
    parser.add_argument("--end", default="disconnect")
    args = parser.parse_args()

    conn = socket.create_connection(("127.0.0.1", args.port), timeout=5)
    if args.transport in ("tls", "wss"):
        context = ssl.create_default_context(cafile=args.ca)
        conn = context.wrap_socket(conn, server_hostname="127.0.0.1")
    print("port", conn.getsockname()[1], flush=True)
    ws = args.transport in ("ws", "wss")
    if ws:
        conn.sendall(UPGRADE)
        read_until(conn, b"\r\n\r\n")
    client_id = args.id.encode()
    body = b"\x00\x04MQTT\x04\x02\x00\x3c" + len(client_id).to_bytes(2, "big") + client_id
    connect = bytes([0x10, len(body)]) + body
    conn.sendall(frame(connect) if ws else connect)
    answer = conn.recv(16)
    code = answer[-1] if answer else -1
    print("connack", code, flush=True)
    if args.end == "disconnect":
        conn.sendall(frame(b"\xe0\x00") if ws else b"\xe0\x00")
    elif args.end == "badframe":
        conn.sendall(frame(b"\xc0\x00", masked=False))
    if args.end == "notify":
        conn = conn.unwrap()
    # The broker closes first where it ends the connection; a short wait lets it.
    if args.end in ("disconnect", "badframe"):
        conn.settimeout(3)
        try:
            while conn.recv(4096):
                pass
        except (OSError, ssl.SSLError):
            pass
    time.sleep(0.05)
    conn.close()


if __name__ == "__main__":
    main()
