"""A text device on 127.0.0.1 for the ASCII link tests: every request it
receives is recorded and answered by the first rule whose prefix it starts
with, else by the default answer.

Control lines on stdin (JSON), each answered by one line on stdout:
  {"op": "rule", "prefix": P, "answer": A, "count": N}
                                             A null: stay silent; A "\\close":
                                             close the connection; N (optional):
                                             the rule serves N requests only;
                                             "\\pause" in A: the part before it
                                             is sent, the rest 0.3 s later
  {"op": "default", "answer": A}             A "\\echo": send the request back
  {"op": "transcript"}                       "transcript" and the hex of each request
  {"op": "clear"}                            forget the transcript and the slowest
  {"op": "slowest"}                          "slowest S": the longest an answer took,
                                             in seconds, from its request's arrival
                                             (the kernel's time: a peer slowed before
                                             it read the request counts) to its sending
The first line printed is "port N". Texts are bytes as latin-1.
Usage: text_peer.py tcp|udp [PORT]  (PORT: the port a peer before it had)
"""
import json
import socket
import sys
import threading
import time

proto = sys.argv[1]
port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
lock = threading.Lock()
rules = []
default = ["OK\r\n"]
transcript = []
slowest = [0.0]
TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def answer_for(request):
    with lock:
        transcript.append(request)
        for rule in rules:
            prefix, answer, left = rule
            if request.startswith(prefix) and (left is None or left > 0):
                if left is not None:
                    rule[2] = left - 1
                return answer
        return default[0]


def reply(request):
    a = answer_for(request)
    if a == "\\echo":
        return request
    return a


def arrival(ancillary):
    """The kernel's time of a request's arrival, else now."""
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == TIMESTAMPNS and len(data) >= 16:
            seconds = int.from_bytes(data[0:8], sys.byteorder, signed=True)
            nanoseconds = int.from_bytes(data[8:16], sys.byteorder, signed=True)
            return seconds + nanoseconds / 1e9
    return time.time()


def answered(since):
    with lock:
        slowest[0] = max(slowest[0], time.time() - since)


def serve_tcp(conn):
    with conn:
        while True:
            try:
                data, ancillary, _, _ = conn.recvmsg(65536, socket.CMSG_SPACE(16))
            except OSError:
                return
            if not data:
                return
            since = arrival(ancillary)
            a = reply(data.decode("latin-1"))
            if a is None:
                continue
            answered(since)
            if a == "\\close":
                conn.shutdown(socket.SHUT_RDWR)
                return
            parts = a.split("\\pause")
            for i, part in enumerate(parts):
                if i:
                    time.sleep(0.3)
                conn.sendall(part.encode("latin-1"))


def run_tcp(server):
    while True:
        conn, _ = server.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.setsockopt(socket.SOL_SOCKET, TIMESTAMPNS, 1)
        threading.Thread(target=serve_tcp, args=(conn,), daemon=True).start()


def run_udp(server):
    while True:
        data, sender = server.recvfrom(65536)
        a = reply(data.decode("latin-1"))
        if a is None or a == "\\close":
            continue
        server.sendto(a.encode("latin-1"), sender)


if proto == "tcp":
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(8)
    threading.Thread(target=run_tcp, args=(srv,), daemon=True).start()
else:
    srv = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    srv.bind(("127.0.0.1", port))
    threading.Thread(target=run_udp, args=(srv,), daemon=True).start()
print("port %d" % srv.getsockname()[1], flush=True)

for line in sys.stdin:
    command = json.loads(line)
    op = command["op"]
    with lock:
        if op == "rule":
            rules.append([command["prefix"], command["answer"], command.get("count")])
        elif op == "default":
            default[0] = command["answer"]
        elif op == "clear":
            del transcript[:]
            slowest[0] = 0.0
        elif op == "slowest":
            print("slowest %.3f" % slowest[0], flush=True)
            continue
        elif op == "transcript":
            items = [t.encode("latin-1").hex() for t in transcript]
            print(" ".join(["transcript"] + items), flush=True)
            continue
    print("ok", flush=True)
