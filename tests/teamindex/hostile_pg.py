#!/usr/bin/env python3
"""A PostgreSQL server that misbehaves, for the team index's client tests.

Usage: hostile_pg.py SOCKET_DIR PORT MODE

Listens on SOCKET_DIR/.s.PGSQL.PORT and, for each connection, speaks just
enough of the protocol to reach MODE:
  huge-message   answers the first query with a message announced as 2^31-1 bytes
  endless-rows   answers the first query with data rows that never end
  endless-notices  answers the first query with notices that never end
  scram-iterations asks for SCRAM-SHA-256 with 2^31-1 iterations
  long-error     answers the first query with an 8 MiB error text
  wrong-columns  answers the first query with a data row of the wrong width
"""
import os
import socket
import struct
import sys
import threading


def message(kind, payload=b""):
    return kind + struct.pack("!I", len(payload) + 4) + payload


def cstr(text):
    return text.encode() + b"\0"


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_startup(conn):
    while True:
        length = struct.unpack("!I", read_exact(conn, 4))[0]
        body = read_exact(conn, length - 4)
        code = struct.unpack("!I", body[:4])[0]
        if code in (80877103, 80877104):  # SSL or GSS encryption: refused
            conn.sendall(b"N")
            continue
        return


def read_message(conn):
    kind = read_exact(conn, 1)
    length = struct.unpack("!I", read_exact(conn, 4))[0]
    return kind, read_exact(conn, length - 4)


def ready(conn):
    conn.sendall(message(b"R", struct.pack("!I", 0))
                 + message(b"S", cstr("server_version") + cstr("15.0"))
                 + message(b"S", cstr("client_encoding") + cstr("UTF8"))
                 + message(b"S", cstr("standard_conforming_strings") + cstr("on"))
                 + message(b"S", cstr("integer_datetimes") + cstr("on"))
                 + message(b"K", struct.pack("!II", 1, 2))
                 + message(b"Z", b"I"))


def row_description(columns):
    body = struct.pack("!H", columns)
    for i in range(columns):
        body += cstr("c%d" % i) + struct.pack("!IHIhiH", 0, 0, 17, -1, -1, 1)
    return message(b"T", body)


def wait_for_query(conn):
    # Extended (Parse/Bind/.../Sync) or simple: the first that asks to run.
    while True:
        kind, _ = read_message(conn)
        if kind in (b"S", b"Q", b"H"):
            return
        if kind == b"X":
            raise EOFError


def serve(conn, mode):
    try:
        read_startup(conn)
        if mode == "scram-iterations":
            conn.sendall(message(b"R", struct.pack("!I", 10) + cstr("SCRAM-SHA-256") + b"\0"))
            kind, body = read_message(conn)  # SASLInitialResponse
            mech_end = body.index(b"\0")
            first = body[mech_end + 5:].decode()
            client_nonce = first.split("r=", 1)[1].split(",")[0]
            server_first = "r=%sXYZ,s=%s,i=%d" % (client_nonce, "c2FsdHNhbHRzYWx0", 2**31 - 1)
            conn.sendall(message(b"R", struct.pack("!I", 11) + server_first.encode()))
            conn.recv(1)  # waits while the client derives its key
            return
        ready(conn)
        wait_for_query(conn)
        if mode == "huge-message":
            conn.sendall(message(b"1") + message(b"2") + row_description(4)
                         + b"D" + struct.pack("!I", 2**31 - 1) + b"\0\4")
            threading.Event().wait(600)
        elif mode == "endless-rows":
            conn.sendall(message(b"1") + message(b"2") + row_description(4))
            row = message(b"D", struct.pack("!H", 4) + (struct.pack("!I", 8) + b"\0" * 8) * 4)
            chunk = row * 4096
            while True:
                conn.sendall(chunk)
        elif mode == "endless-notices":
            notice = message(b"N", b"SNOTICE\0C00000\0M" + b"still working " * 20 + b"\0\0")
            chunk = notice * 1024
            while True:
                conn.sendall(chunk)
        elif mode == "long-error":
            text = (b"an error \x01\x1b[31m" + b"x" * 100) * (8 * 1024 * 1024 // 110)
            conn.sendall(message(b"E", b"SERROR\0CXX000\0M" + text + b"\0\0"))
        elif mode == "wrong-columns":
            conn.sendall(message(b"1") + message(b"2") + row_description(4)
                         + message(b"D", struct.pack("!H", 2) + (struct.pack("!I", 1) + b"x") * 2))
    except (EOFError, OSError, ValueError, IndexError):
        pass
    finally:
        conn.close()


def main():
    directory, port, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    path = os.path.join(directory, ".s.PGSQL." + port)
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    os.chmod(path, 0o777)
    listener.listen(16)
    print("listening", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


if __name__ == "__main__":
    main()
