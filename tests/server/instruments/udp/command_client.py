"""A remote controller for the UDP command receiver tests, on 127.0.0.1.
Requests and the replies they should get are packed here with struct, in
either byte order, independently of the server's own code.

Control lines on stdin (JSON), each answered by one line on stdout:
  {"op": "send", "order": "<" or ">", "word0": W, "command": C, "name": N,
   "w5": A, "w6": B, "size": S}          one datagram (S bytes: cut or padded)
  {"op": "expect", ...the request's fields..., "kind": "echo"|"bpm"|"bcm",
   "status": S, "values": [32 floats], "timeout": T}
                                         waits for one reply: "match", "none"
                                         or "mismatch <got hex> <wanted hex>"
Usage: command_client.py PORT
"""
import json
import socket
import struct
import sys

port = int(sys.argv[1])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))


def name_field(name):
    raw = name.encode("latin-1")[:8]
    return raw + b"\0" * (8 - len(raw))


def request(c, status=7):
    o = c["order"]
    return (struct.pack(o + "3I", c["word0"], c["command"], status) + name_field(c["name"])
            + struct.pack(o + "2I", c["w5"], c["w6"]))


def golden(c):
    o = c["order"]
    kind = c["kind"]
    if kind == "echo":
        return request(c, c["status"])
    head = struct.pack(o + "5I", c["word0"], c["command"], 0, 1, 0)
    values = c["values"] if kind == "bpm" else c["values"][:16]
    return head + struct.pack(o + "%df" % len(values), *values)


for line in sys.stdin:
    c = json.loads(line)
    if c["op"] == "send":
        data = request(c)
        size = c.get("size", 28)
        data = (data + b"\0" * size)[:size]
        sock.sendto(data, ("127.0.0.1", port))
        print("sent", flush=True)
    elif c["op"] == "expect":
        sock.settimeout(c.get("timeout", 20))
        try:
            got, _ = sock.recvfrom(2048)
        except socket.timeout:
            print("none", flush=True)
            continue
        want = golden(c)
        if got == want:
            print("match", flush=True)
        else:
            print("mismatch %s %s" % (got.hex(), want.hex()), flush=True)
