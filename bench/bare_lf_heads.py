#!/usr/bin/env python3
"""Peak memory of a plyvane-server under 30 connections that send bare-LF heads and 100 MB bodies each.

    bench/bare_lf_heads.py build/backend/plyvane-server [--connections 30] [--mb 100]

Starts the server on a free loopback port, sends from every connection at once a head whose lines end in a bare
line feed followed by its declared body, then prints the server's peak RSS (VmHWM) and what each connection was
answered. Loopback only; every connection sends a bounded number of bytes.
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def attack(port, megabytes, answers, index):
    body = megabytes * 1024 * 1024
    head = (f"POST /api/convert HTTP/1.1\nHost: 127.0.0.1:{port}\n"
            f"Content-Type: multipart/form-data; boundary=b\nContent-Length: {body}\n\n").encode()
    chunk = b"x" * (1024 * 1024)
    got = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(head)
            for _ in range(megabytes):
                s.sendall(chunk)
            s.settimeout(30)
            got = s.recv(200)
    except OSError as e:
        got = got or f"({type(e).__name__})".encode()
    answers[index] = got.split(b"\r\n", 1)[0].decode(errors="replace") or "(closed)"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--connections", type=int, default=30)
    parser.add_argument("--mb", type=int, default=100)
    args = parser.parse_args()
    port = free_port()
    root = tempfile.mkdtemp(prefix="plyv-bare-lf-")
    env = dict(os.environ, PLYV_APP_ROOT=root, PLYV_FRONTEND_DIST=os.path.join(root, "none"),
               RATE_LIMIT_REQUESTS="100000")
    server = subprocess.Popen([args.server, "--port", str(port)], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        before = peak_rss_mb(server.pid)
        answers = [None] * args.connections
        threads = [threading.Thread(target=attack, args=(port, args.mb, answers, i)) for i in range(args.connections)]
        start = time.time()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(1)
        alive = server.poll() is None
        peak = peak_rss_mb(server.pid) if alive else float("nan")
        print(f"bare-LF heads: {args.connections} connections x {args.mb} MB in {time.time() - start:.1f} s; "
              f"server peak RSS {before:.0f} MB before, {peak:.0f} MB after; server {'alive' if alive else 'DEAD'}")
        for answer in sorted(set(answers)):
            print(f"  {answers.count(answer):3d} x {answer}")
    finally:
        server.terminate()
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
        subprocess.run(["rm", "-rf", root])


if __name__ == "__main__":
    sys.exit(main())
