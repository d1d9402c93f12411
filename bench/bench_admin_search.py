#!/usr/bin/env python3
"""Admin page search figures (printed, never asserted), on 127.0.0.1: a
database of N products (1 M by default) filled by the CLI import (its time
is printed too), then the time until the reply of /admin/products?q=TERM for
a rare name term, a rare term spanning accented letters, a common term, a
two-letter term, a barcode prefix and a term found nowhere (median and
slowest of 5 requests each, on one kept-alive connection).
Usage: bench_admin_search.py WEDGECAST_PRODUCTDB [--products N]"""
import argparse
import http.client
import os
import re
import statistics
import subprocess
import tempfile
import time
import urllib.parse

PASSWORD = "bench password"
WORDS = ["Milk", "Green tea", "Coffee", "Bread", "Butter", "Cheese", "Apple juice", "Pasta",
         "Rice", "Chocolate", "Yoghurt", "Honey", "Jam", "Olive oil", "Soap"]


def write_csv(path, products):
    with open(path, "w", encoding="utf-8") as f:
        f.write("barcode,name\n")
        for i in range(products):
            name = f"{WORDS[i % len(WORDS)]} {i}"
            if i == products // 2:
                name = "Crème fraîche épaisse"
            elif i == products // 3:
                name = "Marmalade of quince"
            f.write(f"{4000000000000 + i:013d},{name}\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--products", type=int, default=1_000_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        csv = os.path.join(folder, "products.csv")
        db = os.path.join(folder, "products.sqlite")
        write_csv(csv, args.products)
        start = time.monotonic()
        subprocess.run([args.binary, "--database", db, "import", csv], capture_output=True,
                       check=True)
        print(f"CLI import of {args.products:,} rows: {time.monotonic() - start:.1f} s")
        subprocess.run([args.binary, "--database", db, "user", "add", "anne"],
                       input=(PASSWORD + "\n").encode(), capture_output=True, check=True)
        server = subprocess.Popen([args.binary, "--database", db, "--listen", "127.0.0.1:0"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            port = int(re.search(rb":(\d+)\s*$", server.stdout.readline()).group(1))
            origin = f"http://127.0.0.1:{port}"
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            conn.request("POST", "/admin/login",
                         body=f"user=anne&password={PASSWORD.replace(' ', '+')}",
                         headers={"Content-Type": "application/x-www-form-urlencoded",
                                  "Origin": origin})
            reply = conn.getresponse()
            reply.read()
            cookie = reply.getheader("Set-Cookie").split(";")[0]
            middle = 4000000000000 + args.products // 2
            cases = [("rare name term", "marmalade"), ("rare term, accents", "ÈME FRAÎ"),
                     ("common term", "tea"), ("two letters", "qu"),
                     ("barcode prefix", str(middle)[:11]), ("found nowhere", "zzzzz")]
            for label, term in cases:
                seconds = []
                for _ in range(5):
                    start = time.monotonic()
                    conn.request("GET", "/admin/products?q=" + urllib.parse.quote_plus(term),
                                 headers={"Cookie": cookie})
                    page = conn.getresponse().read().decode()
                    seconds.append(time.monotonic() - start)
                found = re.search(r"([\d,]+|More than [\d,]+) products? matching", page)
                print(f"{label:20} q={term!r:14} {found.group(1) if found else '?':>20} matches: "
                      f"median {statistics.median(seconds) * 1000:7.1f} ms, "
                      f"slowest {max(seconds) * 1000:7.1f} ms")
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
