#!/usr/bin/python3
"""A real FTP server (pyftpdlib) for the collector's tests and benchmark.

Serves --root to one user on a free loopback port, prints "PORT <n>" once it listens, and runs until
it is terminated or its standard input closes. With --commands every command line it receives is
appended to that file (the password masked), so a test can see what the collector sent.
"""
import argparse
import os
import signal
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--commands")
    args = parser.parse_args()

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmw")

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            if args.commands:
                shown = "PASS ****" if cmd == "PASS" else line
                with open(args.commands, "a", encoding="utf-8", errors="replace") as out:
                    out.write(shown + "\n")
            return super().pre_process_command(line, cmd, arg)

    Handler.authorizer = authorizer
    Handler.banner = "pyftpdlib ready"
    server = FTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.socket.getsockname()[1], flush=True)

    def stop(*_):
        server.close_all()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    # The parent going away closes our standard input: stop with it.
    threading.Thread(target=lambda: (sys.stdin.read(), stop()), daemon=True).start()
    server.serve_forever(handle_exit=False)


if __name__ == "__main__":
    main()
