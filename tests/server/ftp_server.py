#!/usr/bin/python3
"""FTP server for the tests of the FTP access.

Usage: ftp_server.py ROOT USER
Reads the user's password from the first line of standard input, serves ROOT to
that one virtual user on 127.0.0.1 at a port the system chooses, and prints the
port as the first line of standard output. Runs until it is killed.
"""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    root, user = sys.argv[1], sys.argv[2]
    password = sys.stdin.readline().rstrip("\n")
    logging.disable(logging.CRITICAL)

    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elradfmwMT")

    class Handler(FTPHandler):
        pass

    Handler.authorizer = authorizer
    # A refused login is answered at once (the default waits three seconds).
    Handler.auth_failed_timeout = 0

    server = FTPServer(("127.0.0.1", 0), Handler)
    print(server.socket.getsockname()[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
