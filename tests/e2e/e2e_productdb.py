#!/usr/bin/env python3
"""The headless program at a terminal against the real product database
server, both on 127.0.0.1: a known product comes back; an unknown one is
asked for on the terminal, registered, and comes back named at its next
scan (with &, +, %, Windows-1252 and a character beyond it, which goes as
"?"); a product renamed in the database comes back renamed; a wrong
password gets the unauthorised message and registers nothing."""
import os
import re
import subprocess
import sys

import harness as h

PROMPT = b"New Product: Product: "
USER, PASSWORD = "ann", "s3cret&+%"


def start_server(procs, server, database):
    done = subprocess.run([server, "--database", database, "user", "add", USER],
                          input=PASSWORD + "\n", capture_output=True, text=True, timeout=60)
    h.check(done.returncode == 0, "user add: %s" % done.stderr)
    import_csv(server, database, "5000112637922,Earl Grey\n")
    proc = procs.start([server, "--database", database, "--listen", "127.0.0.1:0"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    first = proc.stdout.readline().decode()
    found = re.search(r"http://127\.0\.0\.1:(\d+)", first)
    h.check(found, "the server did not say where it serves: %r" % first)
    h.Output(proc.stdout.fileno())  # keep its log drained
    return int(found.group(1))


def import_csv(server, database, rows):
    done = subprocess.run([server, "--database", database, "import", "-"], input=rows.encode(),
                          capture_output=True, timeout=60)
    h.check(done.returncode == 0, "import: %r" % done.stderr)


def config(program, folder, *args):
    done = subprocess.run([program, "config", "--config-dir", folder] + list(args),
                          capture_output=True, timeout=30)
    h.check(done.returncode == 0, "config %s: %r" % (args, done.stderr))


def main():
    program, server = sys.argv[1], sys.argv[2]
    with h.Processes() as procs:
        database = os.path.join(procs.tmp, "products.sqlite")
        port = start_server(procs, server, database)
        folder = os.path.join(procs.tmp, "program")
        os.mkdir(folder)
        config(program, folder, "server", "127.0.0.1:%d" % port)
        config(program, folder, "username", USER)
        config(program, folder, "password", PASSWORD)

        master, slave = os.openpty()
        prog = procs.start([program, "--headless", "--xpl-interface", "127.0.0.1",
                            "--xpl-port", str(h.free_udp_port()), "--config-dir", folder],
                           stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(slave)
        errors, reports = h.Output(prog.stderr.fileno()), h.Output(prog.stdout.fileno())
        h.Output(master)  # the terminal echoes what is typed; keep it drained
        errors.wait_for(b"running headless")
        scans = [0]

        def scan(barcode):
            os.write(master, (h.record("000000004711081502", "E13", barcode) + "\n").encode())
            scans[0] += 1
            return reports.wait_for(b"\n", count=scans[0]).decode("utf-8").splitlines()[-1]

        line = scan("5000112637922")
        h.check("product=Earl Grey;" in line, "known product: %r" % line)
        print("ok: a known product comes back")

        os.write(master, (h.record("000000004711081502", "E13", "4006381333931") + "\n").encode())
        errors.wait_for(PROMPT)
        os.write(master, "Tee & Kaffee + 100% Café €2 ☕\n".encode())
        scans[0] += 1
        line = reports.wait_for(b"\n", count=scans[0]).decode("utf-8").splitlines()[-1]
        # The scan carries the description as typed; the database keeps what
        # the query string could carry.
        h.check("product=Tee & Kaffee + 100% Café €2 ☕;" in line, "registered product: %r" % line)
        named = "Tee & Kaffee + 100% Café €2 ?"
        line = scan("4006381333931")
        h.check("product=%s;" % named in line, "named at the next scan: %r" % line)
        h.check(errors.data.count(PROMPT) == 1, "asked again for a known product")
        print("ok: an unknown product is named at the terminal and comes back named")

        import_csv(server, database, '4006381333931,"Renamed, €5"\n')
        line = scan("4006381333931")
        h.check("product=Renamed, €5;" in line, "renamed product: %r" % line)
        print("ok: a product renamed in the database comes back renamed")

        config(program, folder, "password", "wrong")  # the running program takes it at once
        os.write(master, (h.record("000000004711081502", "E08", "73513537") + "\n").encode())
        errors.wait_for(PROMPT, count=2)
        os.write(master, b"Guessed\n")
        errors.wait_for(b"Sorry, unauthorised to add to database (127.0.0.1:%d)!" % port)
        scans[0] += 1
        reports.wait_for(b"\n", count=scans[0])
        os.write(master, (h.record("000000004711081502", "E08", "73513537") + "\n").encode())
        errors.wait_for(PROMPT, count=3)  # still unknown: nothing was registered
        os.write(master, b"\n")
        scans[0] += 1
        reports.wait_for(b"\n", count=scans[0])
        print("ok: a wrong password gets the unauthorised message and registers nothing")

        os.write(master, b"\x04")
        h.check(prog.wait(20) == 0, "program exit code %s" % prog.returncode)
        os.close(master)
    print("4 passed, 0 failed")


if __name__ == "__main__":
    main()
