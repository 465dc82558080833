#!/usr/bin/env python3
"""Plays IRC users against the fixture hub, one script line at a time.

Script lines (blank lines and lines starting with '#' are skipped):
  connect NAME NICK        open a client connection NAME with nick NICK
  send NAME RAW...         send a raw IRC line on NAME
  expect NAME TEXT...      wait (at most 20 s) for a line on NAME containing TEXT
  msg NAME TARGET TEXT...  PRIVMSG TARGET :TEXT, then wait (at most 8 s) for a NOTICE back
  sleep SECONDS
  quit NAME
Usage: client.py PORT SCRIPT
"""
import socket
import sys
import time


class Client:
    def __init__(self, port, nick):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.buf = b""
        self.nick = nick
        self.send("NICK " + nick)
        self.send("USER " + nick[:9] + " 0 * :fixture user")
        self.wait(" 001 ")

    def send(self, line):
        print(">>", line, flush=True)
        self.sock.sendall(line.encode() + b"\r\n")

    def lines(self, limit):
        end = time.time() + limit
        while time.time() < end:
            while b"\n" in self.buf:
                raw, self.buf = self.buf.split(b"\n", 1)
                line = raw.decode(errors="replace").rstrip("\r")
                if line.startswith("PING "):
                    self.send("PONG " + line[5:])
                    continue
                print("<<", line, flush=True)
                yield line
            self.sock.settimeout(max(0.1, end - time.time()))
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            if not data:
                raise SystemExit("connection closed")
            self.buf += data

    def wait(self, text, limit=20):
        for line in self.lines(limit):
            if " 401 " in line.split(":", 2)[1]:
                raise SystemExit("no such nick: " + line)
            if text in line:
                return line
        raise SystemExit("timed out waiting for " + repr(text))

    def drain(self, quiet=1.0):
        try:
            for _ in self.lines(quiet):
                pass
        except SystemExit:
            pass


def main():
    port = int(sys.argv[1])
    clients = {}
    for raw in open(sys.argv[2]):
        words = raw.split()
        if not words or words[0].startswith("#"):
            continue
        op = words[0]
        if op == "connect":
            clients[words[1]] = Client(port, words[2])
        elif op == "send":
            clients[words[1]].send(" ".join(words[2:]))
        elif op == "expect":
            clients[words[1]].wait(" ".join(words[2:]))
        elif op == "msg":
            c = clients[words[1]]
            c.send("PRIVMSG %s :%s" % (words[2], " ".join(words[3:])))
            try:
                c.wait(":%s!" % words[2], 8)   # not every command answers
            except SystemExit:
                pass
            c.drain(0.7)
        elif op == "sleep":
            time.sleep(float(words[1]))
        elif op == "quit":
            clients.pop(words[1]).send("QUIT :done")
        else:
            raise SystemExit("unknown script word " + op)


if __name__ == "__main__":
    main()
