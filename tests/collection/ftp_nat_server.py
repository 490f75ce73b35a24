#!/usr/bin/python3
"""tests/collection/ftp_server.py as seen through NAT: it listens on loopback, but its passive replies
name --masquerade, the address it would have outside (unreachable from here).

    ftp_nat_server.py --masquerade 192.0.2.1 --root DIR --user U --password P
"""
import sys

from pyftpdlib.handlers import FTPHandler

import ftp_server


def main():
    at = sys.argv.index("--masquerade")
    FTPHandler.masquerade_address = sys.argv[at + 1]
    del sys.argv[at:at + 2]
    ftp_server.main()


if __name__ == "__main__":
    main()
