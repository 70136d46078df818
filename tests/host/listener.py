# A display server that is there but does not behave: listens on a Unix
# socket, then keeps every connection open without a word ("silent") or
# closes it at once ("close"). Prints "ready" once it listens.
import socket
import sys

path, mode = sys.argv[1], sys.argv[2]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(16)
print("ready", flush=True)
held = []
while True:
    conn, _ = server.accept()
    if mode == "close":
        conn.close()
    else:
        held.append(conn)
