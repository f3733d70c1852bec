#!/usr/bin/env python3
"""A stand-in for TDengine's REST interface, for tests on loopback.

It answers POST /rest/sql and /rest/sql/<db> as TDengine 3.x does: the
statement is the request body, the login is HTTP basic credentials or
"Authorization: Taosd <token>", and the answer is
{"code":0,"column_meta":[[name,type,len],...],"data":[[...],...],"rows":n}
or {"code":<error code>,"desc":<text>}. Statements run on an SQLite
database per TDengine database (SQLite accepts TDengine's type names);
sleep_ms(n) is available to make a statement take time.

    taos_standin.py --port P --user U --password W --token T [--port-file F]
"""
import argparse
import base64
import json
import re
import sqlite3
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

AUTH_FAILURE = 0x0357
SYNTAX_ERROR = 0x2600
DB_NOT_EXIST = 0x0388


class Engine:
    def __init__(self):
        self.lock = threading.Lock()
        self.dbs = {}
        self.db_locks = {}

    def conn(self, name):
        c = self.dbs.get(name)
        if c is None:
            c = sqlite3.connect(":memory:", check_same_thread=False)
            c.create_function("sleep_ms", 1, lambda ms: time.sleep(ms / 1000.0) or ms)
            self.dbs[name] = c
        return c

    def run(self, db, sql):
        m = re.match(r"\s*create\s+database\s+(if\s+not\s+exists\s+)?(\w+)", sql, re.I)
        if m:
            with self.lock:
                self.conn(m.group(2))
            return affected(0)
        with self.lock:
            if db and db not in self.dbs:
                return {"code": DB_NOT_EXIST, "desc": "Database not exist"}
            c = self.conn(db)
            lk = self.db_locks.setdefault(db, threading.Lock())
        # SQLite connections are not for concurrent use: one statement at a
        # time per database, outside the engine lock so others go on.
        with lk:
            try:
                cur = c.execute(to_sqlite(sql))
                if cur.description is None:
                    c.commit()
                    return affected(max(cur.rowcount, 0))
                rows = cur.fetchall()
            except sqlite3.Error as e:
                return {"code": SYNTAX_ERROR, "desc": str(e)}
        names = [d[0] for d in cur.description]
        meta = [[n, type_of(rows, i), 8] for i, n in enumerate(names)]
        return {"code": 0, "column_meta": meta, "data": [list(r) for r in rows], "rows": len(rows)}


def to_sqlite(sql):
    """TDengine escapes quotes in string literals with a backslash; SQLite
    doubles them. Rewrites the literals of sql into SQLite's form."""
    out, i, quote = [], 0, None
    while i < len(sql):
        c = sql[i]
        if quote:
            if c == "\\" and i + 1 < len(sql):
                nxt = sql[i + 1]
                out.append(quote * 2 if nxt == quote else nxt)
                i += 2
                continue
            if c == quote:
                quote = None
            out.append(c)
        else:
            if c in "'\"":
                quote = c
            out.append(c)
        i += 1
    return "".join(out)


def affected(n):
    return {"code": 0, "column_meta": [["affected_rows", "INT", 4]], "data": [[n]], "rows": 1}


def type_of(rows, i):
    for r in rows:
        v = r[i]
        if isinstance(v, bool):
            return "BOOL"
        if isinstance(v, int):
            return "BIGINT"
        if isinstance(v, float):
            return "DOUBLE"
        if isinstance(v, str):
            return "VARCHAR"
    return "VARCHAR"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--token", required=True)
    args = ap.parse_args()
    engine = Engine()
    basic = "Basic " + base64.b64encode(f"{args.user}:{args.password}".encode()).decode()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def answer(self, status, obj):
            body = json.dumps(obj).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            n = int(self.headers.get("Content-Length") or 0)
            sql = self.rfile.read(n).decode("utf-8", "replace")
            m = re.fullmatch(r"/rest/sql(?:/(\w*))?", self.path)
            if not m:
                self.answer(404, {"code": 0xFFFF, "desc": "not found"})
                return
            auth = self.headers.get("Authorization") or ""
            if auth != basic and auth != "Taosd " + args.token:
                self.answer(401, {"code": AUTH_FAILURE, "desc": "Authentication failure"})
                return
            res = engine.run(m.group(1) or "", sql)
            self.answer(200 if res["code"] == 0 else 400, res)

    srv = ThreadingHTTPServer((args.host, args.port), Handler)
    srv.daemon_threads = True
    srv.serve_forever()


if __name__ == "__main__":
    main()
