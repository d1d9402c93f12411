#!/usr/bin/env python3
"""Admin page import figures (printed, never asserted), on 127.0.0.1: a
generated barcode,name CSV uploaded through the page's form as a browser
sends it (multipart/form-data, streamed from the file), the time until the
reply and until the import page says the import ended, and the server's
resident memory before and during the upload and import (sampled every
20 ms; the login's argon2id check, 64 MB, comes before and is not counted).
Usage: bench_admin_upload.py WEDGECAST_PRODUCTDB [--megabytes N]"""
import argparse
import http.client
import os
import re
import subprocess
import tempfile
import threading
import time

PASSWORD = "bench password"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def write_csv(path, megabytes):
    rows = 0
    with open(path, "wb") as f:
        f.write(b"barcode,name\n")
        while f.tell() < megabytes * 1024 * 1024:
            f.write(b"%013d,Product number %d with an ordinary name\n" % (4000000000000 + rows, rows))
            rows += 1
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--megabytes", type=int, default=63)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        csv = os.path.join(folder, "products.csv")
        db = os.path.join(folder, "products.sqlite")
        rows = write_csv(csv, args.megabytes)
        subprocess.run([args.binary, "--database", db, "user", "add", "anne"],
                       input=(PASSWORD + "\n").encode(), capture_output=True, check=True)
        server = subprocess.Popen([args.binary, "--database", db, "--listen", "127.0.0.1:0"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            port = int(re.search(rb":(\d+)\s*$", server.stdout.readline()).group(1))
            origin = f"http://127.0.0.1:{port}"
            conn = http.client.HTTPConnection("127.0.0.1", port)
            conn.request("POST", "/admin/login", body=f"user=anne&password={PASSWORD.replace(' ', '+')}",
                         headers={"Content-Type": "application/x-www-form-urlencoded", "Origin": origin})
            reply = conn.getresponse()
            reply.read()
            cookie = reply.getheader("Set-Cookie").split(";")[0]
            conn.request("GET", "/admin/import", headers={"Cookie": cookie})
            page = conn.getresponse().read().decode()
            csrf = re.search(r'name="csrf" value="([0-9a-f]+)"', page).group(1)
            conn.close()

            boundary = "----benchboundary7MA4YWxkTrZu0gW"
            head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n{csrf}\r\n"
                    f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
                    f"filename=\"products.csv\"\r\nContent-Type: text/csv\r\n\r\n").encode()
            tail = f"\r\n--{boundary}--\r\n".encode()
            length = len(head) + os.path.getsize(csv) + len(tail)

            before = rss_kib(server.pid)
            peak = [before]
            running = True

            def sample():
                while running:
                    peak[0] = max(peak[0], rss_kib(server.pid))
                    time.sleep(0.02)

            sampler = threading.Thread(target=sample)
            sampler.start()
            start = time.monotonic()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
            conn.putrequest("POST", "/admin/import")
            for name, value in (("Cookie", cookie), ("Origin", origin),
                                ("Content-Type", f"multipart/form-data; boundary={boundary}"),
                                ("Content-Length", str(length))):
                conn.putheader(name, value)
            conn.endheaders()
            conn.send(head)
            with open(csv, "rb") as f:
                while chunk := f.read(256 * 1024):
                    conn.send(chunk)
            conn.send(tail)
            reply = conn.getresponse()
            reply.read()
            replied = time.monotonic() - start
            # The import goes on after the reply: its page shows it until it ends.
            progress_pages = 0
            while True:
                conn.request("GET", "/admin/import", headers={"Cookie": cookie})
                page = conn.getresponse().read().decode()
                if "Last import" in page:
                    break
                progress_pages += 1
                time.sleep(0.1)
            seconds = time.monotonic() - start
            running = False
            sampler.join()
            outcome = re.search(r"Imported [^<]*", page).group(0)
            print(f"upload of {length / 1048576:.1f} MB ({rows} rows): reply {reply.status} after "
                  f"{replied:.1f} s, import ended after {seconds:.1f} s ({rows / seconds:,.0f} "
                  f"rows/s; {progress_pages} progress pages meanwhile): {outcome}; server "
                  f"resident memory {before / 1024:.1f} MB before, at most "
                  f"{peak[0] / 1024:.1f} MB during")
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
