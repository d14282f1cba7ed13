#!/usr/bin/python3
"""FTP server for the tests of the FTP access.

Usage: ftp_server.py ROOT USER [--list-only] [--real-paths] [--passive-ports=LOW-HIGH]
Reads the user's password from the first line of standard input, serves ROOT to
that one virtual user on 127.0.0.1 at a port the system chooses, and prints the
port as the first line of standard output. Runs until it is killed or its standard
input closes (the test that started it has ended).

--list-only: the server knows neither MLSD nor MLST and lists with LIST alone, as
older servers do. --real-paths: CWD and PWD name a folder reached through a link by
its real path, as servers that report the process's working folder do (vsftpd);
without it the server keeps the path as the client named it. --passive-ports: the
data connections listen on ports of that range, as servers are usually set up;
without it the system chooses each port, which grows slow while thousands of closed
connections of the last minute still hold theirs (the benchmark).

A download of a file whose name begins with "abbruch" breaks off after its first
64 KiB with the reply 426, as a failing disk on the server would. A download of
a file whose name begins with "haengt" stops after its first block and the whole
server falls silent, as a hanging server would; the line "haengt" on standard output
tells the test that it now hangs. A download of a file whose name
begins with "stirbt" kills the whole server after its first block; one whose name
begins with "trennt" closes that client's connections after its first block while
the server runs on. A download of a file whose name begins with "kuerzer" ends
after its first block as if the file ended there, with the usual reply 226: only
the file's size tells that bytes are missing.

The listing of a folder whose name begins with "kaputteliste" fails (an input/output
error of the server's disk); the listings of a folder whose name begins with
"nullname" hold one more file, "evil" + a null byte + ".txt", which no disk can hold.

Names travel as the bytes they are on the disk (an old server that stores its names
in Windows-1252 sends and takes those bytes), never converted from or to UTF-8.
"""
import errno
import logging
import os
import signal
import sys
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib import handlers
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


class BreakingFile:
    """A file that gives its first block and then fails to read."""

    def __init__(self, file):
        self._file = file
        self._reads = 0

    def read(self, size=-1):
        self._reads += 1
        if self._reads > 1:
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        return self._file.read(size)

    def __getattr__(self, name):
        return getattr(self._file, name)


class HangingFile(BreakingFile):
    """A file that gives its first block and then never again."""

    def read(self, size=-1):
        self._reads += 1
        if self._reads > 1:
            print("haengt", flush=True)
            time.sleep(3600)
        return self._file.read(size)


class ShortFile(BreakingFile):
    """A file that gives its first block and then seems to end."""

    def read(self, size=-1):
        self._reads += 1
        if self._reads > 1:
            return b""
        return self._file.read(size)


class DyingFile(BreakingFile):
    """A file that gives its first block and then kills the server."""

    def read(self, size=-1):
        self._reads += 1
        if self._reads > 1:
            os.kill(os.getpid(), signal.SIGKILL)
        return self._file.read(size)


class ClosingFile(BreakingFile):
    """A file that gives its first block and then drops the client."""

    def __init__(self, file, channel):
        super().__init__(file)
        self._channel = channel

    def read(self, size=-1):
        self._reads += 1
        if self._reads > 1:
            self._channel.close()
            raise OSError(errno.ECONNABORTED, os.strerror(errno.ECONNABORTED))
        return self._file.read(size)


class FileSystem(AbstractedFS):
    real_paths = False

    def chdir(self, path):
        super().chdir(path)
        if self.real_paths:
            self.cwd = self.fs2ftp(os.path.realpath(path))

    def listdir(self, path):
        folder = os.path.basename(path.rstrip("/"))
        if folder.startswith("kaputteliste"):
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        names = super().listdir(path)
        if folder.startswith("nullname"):
            names = names + ["evil\x00.txt"]
        return names

    def format_mlsx(self, basedir, listing, perms, facts, ignore_err=True):
        yield from super().format_mlsx(basedir, [n for n in listing if "\x00" not in n], perms, facts,
                                       ignore_err)
        for name in listing:
            if "\x00" in name:
                yield ("type=file;size=4;perm=r; %s\r\n" % name).encode("utf8", self.cmd_channel.unicode_errors)

    def format_list(self, basedir, listing, ignore_err=True):
        yield from super().format_list(basedir, [n for n in listing if "\x00" not in n], ignore_err)
        for name in listing:
            if "\x00" in name:
                yield ("-rw-r--r--   1 owner    group           4 Jan 01 00:00 %s\r\n" % name).encode(
                    "utf8", self.cmd_channel.unicode_errors)

    def open(self, filename, mode):
        file = super().open(filename, mode)
        if os.path.basename(filename).startswith("stirbt") and "r" in mode:
            return DyingFile(file)
        if os.path.basename(filename).startswith("trennt") and "r" in mode:
            return ClosingFile(file, self.cmd_channel)
        if os.path.basename(filename).startswith("abbruch") and "r" in mode:
            return BreakingFile(file)
        if os.path.basename(filename).startswith("haengt") and "r" in mode:
            return HangingFile(file)
        if os.path.basename(filename).startswith("kuerzer") and "r" in mode:
            return ShortFile(file)
        return file


def main():
    root, user = sys.argv[1], sys.argv[2]
    options = sys.argv[3:]
    password = sys.stdin.readline().rstrip("\n")
    logging.disable(logging.CRITICAL)

    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elradfmwMT")

    class Handler(FTPHandler):
        # Bytes that are no UTF-8 pass through unchanged, in both directions.
        unicode_errors = "surrogateescape"

        def push(self, s):
            handlers.asynchat.async_chat.push(self, s.encode("utf8", self.unicode_errors))

    Handler.authorizer = authorizer
    Handler.abstracted_fs = FileSystem
    FileSystem.real_paths = "--real-paths" in options
    for option in options:
        if option.startswith("--passive-ports="):
            low, high = option.split("=", 1)[1].split("-")
            Handler.passive_ports = range(int(low), int(high) + 1)
    if "--list-only" in options:
        Handler.proto_cmds = {name: cmd for name, cmd in FTPHandler.proto_cmds.items()
                              if name not in ("MLSD", "MLST")}
    # Downloads go through the file's read(), never through sendfile().
    Handler.use_sendfile = False
    # A refused login is answered at once (the default waits three seconds).
    Handler.auth_failed_timeout = 0

    server = FTPServer(("127.0.0.1", 0), Handler)
    print(server.socket.getsockname()[1], flush=True)

    def stop_with_parent():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=stop_with_parent, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
