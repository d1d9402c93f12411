#!/usr/bin/env python3
"""The headless program at a terminal: the product database does not know a
scan, so the program asks for its description on the terminal (a real
pseudo-terminal here), and the line typed next is registered with a real
loopback HTTP server. With standard input a pipe nothing is asked. The
settings come from the config command, as a user would set them."""
import http.server
import os
import subprocess
import sys
import threading
import urllib.parse

import harness as h

BARCODE = "4006381333931"
PROMPT = b"New Product: Product: "


class Database(http.server.BaseHTTPRequestHandler):
    requests = []

    def do_GET(self):
        query = urllib.parse.urlsplit(self.path).query
        Database.requests.append(query)
        body = b"<html><body>FAILED</body></html>" if "user=" not in query else b"<body>OK</body>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def configure(program, folder, port):
    for args in (["server", "127.0.0.1:%d" % port], ["username", "ann"], ["password", "pw&1"]):
        done = subprocess.run([program, "config", "--config-dir", folder] + args,
                              capture_output=True, timeout=30)
        h.check(done.returncode == 0, "config %s failed: %r" % (args, done.stderr))


def start(procs, program, folder, stdin):
    return procs.start([program, "--headless", "--xpl-interface", "127.0.0.1",
                        "--xpl-port", str(h.free_udp_port()), "--config-dir", folder],
                       stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def at_terminal(program, server):
    with h.Processes() as procs:
        configure(program, procs.tmp, server.server_address[1])
        master, slave = os.openpty()
        prog = start(procs, program, procs.tmp, slave)
        os.close(slave)
        errors, reports = h.Output(prog.stderr.fileno()), h.Output(prog.stdout.fileno())
        echo = h.Output(master)  # the terminal echoes what is typed; keep it drained
        errors.wait_for(b"running headless")

        os.write(master, (h.record("000000004711081502", "E13", BARCODE) + "\n").encode())
        errors.wait_for(PROMPT)
        os.write(master, b"Blue Widget 1l\n")
        line = reports.wait_for(b"product=").decode()
        h.check("product=Blue Widget 1l" in line, "report %r" % line)
        registrations = [q for q in Database.requests if "user=" in q]
        h.check(len(registrations) == 1, "registrations %r" % Database.requests)
        fields = urllib.parse.parse_qs(registrations[0], keep_blank_values=True)
        h.check(fields == {"user": ["ann"], "pwd": ["pw&1"], "barcode": [BARCODE],
                           "desc": ["Blue Widget 1l"]}, "registration %r" % fields)

        # The next line is a record again, not an answer; an empty answer registers nothing.
        os.write(master, b"73513537\n")
        errors.wait_for(PROMPT, count=2)
        os.write(master, b"\n")
        line = reports.wait_for(b"barcode=73513537").decode().splitlines()[-1]
        h.check("product=" not in line, "report %r" % line)
        h.check(len([q for q in Database.requests if "user=" in q]) == 1,
                "an empty answer registered: %r" % Database.requests)
        os.write(master, b"\x04")  # Ctrl-D: end of input
        h.check(prog.wait(20) == 0, "program exit code %s" % prog.returncode)
        os.close(master)
        del echo


def from_pipe(program, server):
    with h.Processes() as procs:
        configure(program, procs.tmp, server.server_address[1])
        prog = start(procs, program, procs.tmp, subprocess.PIPE)
        records = h.record("000000004711081502", "E13", BARCODE) + "\nBlue\n"
        out, err = prog.communicate(records.encode(), timeout=30)
        h.check(prog.returncode == 0, "program exit code %s" % prog.returncode)
        h.check(PROMPT not in err, "asked with a pipe on standard input: %r" % err)
        h.check(b"barcode=" + BARCODE.encode() in out and b"barcode=Blue" in out,
                "both lines are records: %r" % out)
        h.check(not [q for q in Database.requests if "user=" in q],
                "registered without a terminal: %r" % Database.requests)


def main():
    program = sys.argv[1]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Database)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        from_pipe(program, server)
        Database.requests.clear()
        at_terminal(program, server)
    finally:
        server.shutdown()
    print("PASS")


if __name__ == "__main__":
    main()
