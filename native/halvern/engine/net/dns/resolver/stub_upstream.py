#!/usr/bin/python3
"""A scripted DNS upstream on loopback for the forwarder's tests.

Serves UDP and TCP on one port. The mode argument picks how it answers.
Prints "ready 127.0.0.1:<port>" once both sockets listen, then one line per
query ("udp" or "tcp"); exits when its standard input closes.
"""
import argparse
import socket
import sys
import threading

from dnslib import DNSHeader, DNSRecord, RCODE

MODES = {
    # mode: (UDP replies, TCP reply); a reply is (kind, size), None is silence.
    "answer": ([("ok", None)], ("ok", None)),
    "wrong-id": ([("wrong-id", 100), ("ok", None)], ("ok", None)),
    "foreign-port": ([("foreign", 100), ("ok", None)], ("ok", None)),
    "short": ([("short", 5), ("ok", None)], ("ok", None)),
    "refused": ([("refused", None)], ("refused", None)),
    "servfail": ([("servfail", None)], ("servfail", None)),
    "truncated": ([("tc", 40)], ("ok", None)),
    "truncated-refused": ([("tc", 40)], ("refused", None)),
    "tcp-empty": ([("refused", None)], ("empty", None)),
    "silent": ([], None),
}


def answer(query, kind, size):
    """The query's question answered, padded with zeros to size bytes."""
    q = DNSRecord.parse(query)
    rcode = {"refused": RCODE.REFUSED, "servfail": RCODE.SERVFAIL}.get(kind, RCODE.NOERROR)
    h = DNSHeader(id=q.header.id, qr=1, rd=q.header.rd, ra=1, rcode=rcode, tc=int(kind == "tc"))
    if kind == "wrong-id":
        h.id ^= 1
    msg = DNSRecord(h, q=q.q).pack()
    return msg + bytes(max(0, size - len(msg)))


def reply_bytes(query, kind, size):
    if kind == "short":
        return query[:size]
    if kind == "empty":
        return b""
    return answer(query, kind, size)


class Stub:
    def __init__(self, mode, size):
        self.udp_replies, self.tcp_reply = MODES[mode]
        self.size = size
        self.out = threading.Lock()
        # A TCP client's query goes out over UDP and TCP at once; the TCP
        # answer waits for the truncated UDP one, so the forwarder usually
        # sees the truncation first (a busy machine may still reorder them).
        self.hold_tcp = any(kind == "tc" for kind, _ in self.udp_replies)
        self.udp_answered = threading.Event()
        self.udp, self.tcp = self.listen()
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind(("127.0.0.1", 0))

    @staticmethod
    def listen():
        # The TCP port matching a free UDP port may be taken by another test
        # process; take further UDP ports until both are ours.
        for _ in range(100):
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            udp.bind(("127.0.0.1", 0))
            tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                tcp.bind(("127.0.0.1", udp.getsockname()[1]))
            except OSError:
                udp.close()
                tcp.close()
                continue
            tcp.listen(16)
            return udp, tcp
        sys.exit("stub_upstream: no port free for both UDP and TCP")

    def say(self, line):
        with self.out:
            print(line, flush=True)

    def serve_udp(self):
        while True:
            query, peer = self.udp.recvfrom(65535)
            # Told before answering, so the test has the line once it has the answer.
            self.say("udp")
            for kind, size in self.udp_replies:
                sock = self.other if kind == "foreign" else self.udp
                sock.sendto(reply_bytes(query, kind, size or self.size), peer)
            self.udp_answered.set()

    def serve_tcp(self):
        while True:
            conn, _ = self.tcp.accept()
            threading.Thread(target=self.serve_conn, args=(conn,), daemon=True).start()

    def serve_conn(self, conn):
        with conn:
            query = read_message(conn)
            if query is None:
                return
            self.say("tcp")
            if self.tcp_reply is None:
                while conn.recv(4096):  # held open until the client closes
                    pass
                return
            kind, size = self.tcp_reply
            if self.hold_tcp:
                self.udp_answered.wait(5)
            msg = reply_bytes(query, kind, size or self.size)
            conn.sendall(len(msg).to_bytes(2, "big") + msg)


def read_exactly(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def read_message(conn):
    length = read_exactly(conn, 2)
    return None if length is None else read_exactly(conn, int.from_bytes(length, "big"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=sorted(MODES))
    p.add_argument("--size", type=int, default=60, help="answer size in bytes")
    args = p.parse_args()
    stub = Stub(args.mode, args.size)
    threading.Thread(target=stub.serve_udp, daemon=True).start()
    threading.Thread(target=stub.serve_tcp, daemon=True).start()
    stub.say("ready 127.0.0.1:%d" % stub.udp.getsockname()[1])
    sys.stdin.read()


if __name__ == "__main__":
    main()
