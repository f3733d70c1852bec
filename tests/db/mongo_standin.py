#!/usr/bin/python3
"""A stand-in for a MongoDB server, for tests on loopback.

It speaks the wire protocol the C driver uses: the handshake over OP_QUERY
(answered with OP_REPLY) and everything else over OP_MSG. It knows hello /
isMaster, ping, SCRAM-SHA-256 authentication (saslStart, saslContinue)
against one user of the admin database, aggregate over collections it
holds in memory (only a $match on equal values and $limit are evaluated;
other stages are refused) with cursors served in batches by getMore, and
killCursors / endSessions. Collections are filled by the insert command.
The command lastAggregate answers the options (allowDiskUse, maxTimeMS)
of the latest aggregate on a namespace, so tests can check what was sent.

    mongo_standin.py --port P --user U --password W
"""
import argparse
import base64
import hashlib
import hmac
import os
import socket
import struct
import threading

import bson

OP_REPLY, OP_QUERY, OP_MSG = 1, 2004, 2013
ITERATIONS = 4096


class State:
    def __init__(self, user, password):
        self.user = user
        self.password = password
        # The C driver wants the server's salt length: the hash size less 4.
        self.salt = os.urandom(28)
        self.salted = hashlib.pbkdf2_hmac("sha256", password.encode(), self.salt, ITERATIONS)
        self.lock = threading.Lock()
        self.collections = {}
        self.cursors = {}
        self.next_cursor = 1000
        self.last_aggregate = {}


def hello_reply(cmd):
    r = {"ismaster": True, "isWritablePrimary": True, "helloOk": True, "maxBsonObjectSize": 16777216,
         "maxMessageSizeBytes": 48000000, "maxWriteBatchSize": 100000, "localTime": bson.datetime.datetime.utcnow(),
         "logicalSessionTimeoutMinutes": 30, "connectionId": 1, "minWireVersion": 0, "maxWireVersion": 8,
         "readOnly": False, "ok": 1.0}
    if "saslSupportedMechs" in cmd:
        r["saslSupportedMechs"] = ["SCRAM-SHA-256"]
    return r


def fail(code, name, msg):
    return {"ok": 0.0, "errmsg": msg, "code": code, "codeName": name}


def matches(doc, query):
    return all(doc.get(k) == v for k, v in query.items())


class Conn:
    def __init__(self, st, sock):
        self.st = st
        self.sock = sock
        self.authed = False
        self.scram = None

    def sasl_start(self, cmd):
        if cmd.get("mechanism") != "SCRAM-SHA-256":
            return fail(2, "BadValue", "Unsupported mechanism " + str(cmd.get("mechanism")))
        first = bytes(cmd["payload"]).decode()
        bare = first.split(",", 2)[2]
        attrs = dict(a.split("=", 1) for a in bare.split(","))
        nonce = attrs["r"] + base64.b64encode(os.urandom(18)).decode()
        server_first = "r=%s,s=%s,i=%d" % (nonce, base64.b64encode(self.st.salt).decode(), ITERATIONS)
        self.scram = {"user": attrs["n"], "bare": bare, "server_first": server_first, "nonce": nonce,
                      "skip": bool(cmd.get("options", {}).get("skipEmptyExchange"))}
        return {"conversationId": 1, "done": False, "payload": bson.Binary(server_first.encode()), "ok": 1.0}

    def sasl_continue(self, cmd):
        sc = self.scram
        if sc is None:
            return fail(17, "ProtocolError", "No SASL session state found")
        payload = bytes(cmd["payload"]).decode()
        if sc.get("verified"):
            self.scram = None
            return {"conversationId": 1, "done": True, "payload": bson.Binary(b""), "ok": 1.0}
        attrs = dict(a.split("=", 1) for a in payload.split(","))
        without_proof = payload[: payload.rindex(",p=")]
        auth_msg = ",".join([sc["bare"], sc["server_first"], without_proof]).encode()
        client_key = hmac.new(self.st.salted, b"Client Key", hashlib.sha256).digest()
        stored_key = hashlib.sha256(client_key).digest()
        signature = hmac.new(stored_key, auth_msg, hashlib.sha256).digest()
        proof = base64.b64decode(attrs.get("p", ""))
        recovered = bytes(a ^ b for a, b in zip(proof, signature))
        if (sc["user"] != self.st.user or attrs.get("r") != sc["nonce"] or len(proof) != len(signature)
                or hashlib.sha256(recovered).digest() != stored_key):
            self.scram = None
            return fail(18, "AuthenticationFailed", "Authentication failed.")
        server_key = hmac.new(self.st.salted, b"Server Key", hashlib.sha256).digest()
        server_sig = hmac.new(server_key, auth_msg, hashlib.sha256).digest()
        self.authed = True
        sc["verified"] = True
        done = sc["skip"]
        if done:
            self.scram = None
        return {"conversationId": 1, "done": done,
                "payload": bson.Binary(b"v=" + base64.b64encode(server_sig)), "ok": 1.0}

    def batch(self, cid, ns, docs, size, first):
        key = "firstBatch" if first else "nextBatch"
        out, rest = docs[:size], docs[size:]
        if rest:
            with self.st.lock:
                self.st.cursors[cid] = (ns, rest)
        else:
            cid = 0
        return {"cursor": {"id": bson.Int64(cid), "ns": ns, key: out}, "ok": 1.0}

    def command(self, cmd, docs):
        name = next(iter(cmd))
        lname = name.lower()
        if lname in ("hello", "ismaster"):
            return hello_reply(cmd)
        if lname == "ping":
            return {"ok": 1.0}
        if lname == "saslstart":
            return self.sasl_start(cmd)
        if lname == "saslcontinue":
            return self.sasl_continue(cmd)
        if lname in ("endsessions", "buildinfo"):
            return {"ok": 1.0, "version": "4.2.0"}
        if not self.authed:
            return fail(13, "Unauthorized", "command %s requires authentication" % name)
        db = cmd.get("$db", "admin")
        if lname == "insert":
            ns = db + "." + cmd[name]
            with self.st.lock:
                self.st.collections.setdefault(ns, []).extend(docs.get("documents", cmd.get("documents", [])))
            return {"n": len(docs.get("documents", cmd.get("documents", []))), "ok": 1.0}
        if lname == "aggregate":
            ns = db + "." + cmd[name]
            with self.st.lock:
                rows = list(self.st.collections.get(ns, []))
                self.st.last_aggregate[ns] = {k: cmd[k] for k in ("allowDiskUse", "maxTimeMS") if k in cmd}
            for stage in cmd.get("pipeline", []):
                (op, arg), = stage.items()
                if op == "$match":
                    rows = [r for r in rows if matches(r, arg)]
                elif op == "$limit":
                    rows = rows[: int(arg)]
                else:
                    return fail(40324, "Location40324", "Unrecognized pipeline stage name: '%s'" % op)
            with self.st.lock:
                self.st.next_cursor += 1
                cid = self.st.next_cursor
            size = int(cmd.get("cursor", {}).get("batchSize", 101))
            return self.batch(cid, ns, rows, size, True)
        if lname == "lastaggregate":
            with self.st.lock:
                opts = self.st.last_aggregate.get(db + "." + cmd[name])
            if opts is None:
                return fail(26, "NamespaceNotFound", "no aggregate on %s" % cmd[name])
            return dict(opts, ok=1.0)
        if lname == "getmore":
            cid = int(cmd[name])
            with self.st.lock:
                entry = self.st.cursors.pop(cid, None)
            if entry is None:
                return fail(43, "CursorNotFound", "cursor id %d not found" % cid)
            ns, rows = entry
            return self.batch(cid, ns, rows, int(cmd.get("batchSize", 101)), False)
        if lname == "killcursors":
            with self.st.lock:
                for c in cmd.get("cursors", []):
                    self.st.cursors.pop(int(c), None)
            return {"cursorsKilled": cmd.get("cursors", []), "ok": 1.0}
        return fail(59, "CommandNotFound", "no such command: '%s'" % name)

    def recv(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    def serve(self):
        try:
            while True:
                header = self.recv(16)
                length, req_id, _, op = struct.unpack("<iiii", header)
                body = self.recv(length - 16)
                if op == OP_QUERY:
                    pos = body.index(b"\0", 4) + 1 + 8
                    size = struct.unpack_from("<i", body, pos)[0]
                    reply = self.command(bson.decode(body[pos:pos + size]), {})
                    payload = struct.pack("<iqii", 0, 0, 0, 1) + bson.encode(reply)
                    self.sock.sendall(struct.pack("<iiii", 16 + len(payload), 0, req_id, OP_REPLY) + payload)
                elif op == OP_MSG:
                    pos, cmd, docs = 4, None, {}
                    end = len(body) - (4 if struct.unpack_from("<I", body, 0)[0] & 1 else 0)
                    while pos < end:
                        kind = body[pos]
                        pos += 1
                        size = struct.unpack_from("<i", body, pos)[0]
                        if kind == 0:
                            cmd = bson.decode(body[pos:pos + size])
                        else:
                            ident_end = body.index(b"\0", pos + 4)
                            ident = body[pos + 4:ident_end].decode()
                            p, items = ident_end + 1, []
                            while p < pos + size:
                                n = struct.unpack_from("<i", body, p)[0]
                                items.append(bson.decode(body[p:p + n]))
                                p += n
                            docs[ident] = items
                        pos += size
                    reply = self.command(cmd, docs)
                    payload = struct.pack("<I", 0) + b"\0" + bson.encode(reply)
                    self.sock.sendall(struct.pack("<iiii", 16 + len(payload), 0, req_id, OP_MSG) + payload)
                else:
                    return
        except (EOFError, ConnectionError, OSError):
            pass
        finally:
            self.sock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    args = ap.parse_args()
    st = State(args.user, args.password)
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.host, args.port))
    srv.listen(64)
    while True:
        sock, _ = srv.accept()
        threading.Thread(target=Conn(st, sock).serve, daemon=True).start()


if __name__ == "__main__":
    main()
