#!/usr/bin/python3
"""A hostile SFTP server (protocol version 3) for the tests of the SFTP access.

sshd runs it as the test user's SFTP subsystem: it speaks SFTP on standard input and
output. Every file below the root holds the same 16 KiB; what goes wrong with a file
is chosen by its name (without folder and extension):

  gut        nothing: the file arrives whole
  tropfen    the first DATA answer comes one byte a second
  fremdeid   the first READ is answered with an id that was never asked for
  doppelt    the first READ is answered twice
  kurz       STAT gives twice the size, the reads end at 16 KiB
  ungefragt  the CLOSE answer is followed by an answer nobody asked for, carrying the
             id of the client's next own request
  ueberlang  a DATA answer whose data are longer than its packet
  riesig     a packet length of 2^31
  zuviel     more data than the READ asked for

A name without an extension is a folder. What goes wrong with a folder's listing is
chosen by the first folder of its path:

  schleife   every folder holds a folder "a", and REALPATH gives a path never given
             before for every folder (below /schleife/ort/): only a bound of depth
             ends the copy
  nullname   the listing holds "gut.txt" and "evil" + a null byte + ".txt"
  abbruch    the first READDIR answers "eins.txt", the second fails (FX_FAILURE)
  endlos     every READDIR answers 100 more files, and the listing never ends
  zuviele    a NAME answer that counts more names than it holds
  keinname   a NAME answer that counts no name at all
  fremdart   READDIR is answered with ATTRS
  fremdeid   READDIR is answered with an id that was never asked for

  stumm      no request about the folder or below it is ever answered (the server
             stalls while the client changes into the folder)

Every other folder is listed as empty. Links and everything else are answered
"operation unsupported".
"""
import os
import struct
import sys
import time

CONTENT = bytes(range(256)) * 64

FXP_INIT, FXP_VERSION = 1, 2
FXP_OPEN, FXP_CLOSE, FXP_READ = 3, 4, 5
FXP_LSTAT, FXP_OPENDIR, FXP_READDIR = 7, 11, 12
FXP_REALPATH, FXP_STAT = 16, 17
FXP_STATUS, FXP_HANDLE, FXP_DATA, FXP_NAME, FXP_ATTRS = 101, 102, 103, 104, 105
FX_OK, FX_EOF, FX_NO_SUCH_FILE, FX_FAILURE, FX_OP_UNSUPPORTED = 0, 1, 2, 4, 8


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = os.read(0, n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def send(data):
    view = memoryview(data)
    while view:
        view = view[os.write(1, view):]


def string(b):
    return struct.pack(">I", len(b)) + b


def packet(kind, ident, body):
    payload = bytes([kind]) + struct.pack(">I", ident) + body
    return struct.pack(">I", len(payload)) + payload


def status(ident, code):
    return packet(FXP_STATUS, ident, struct.pack(">I", code) + string(b"") + string(b""))


def case_of(path):
    return os.path.splitext(os.path.basename(path.decode("latin-1")))[0]


def folder_case(path):
    parts = [p for p in path.decode("latin-1").split("/") if p]
    return parts[0] if parts else ""


def entry(name, folder):
    """One name of a NAME answer: the name, its long form and its attributes."""
    mode = 0o040755 if folder else 0o100644
    longname = ("drwxr-xr-x" if folder else "-rw-r--r--") + " 1 root root 1 Jan 1 00:00 " + name
    attrs = struct.pack(">IQI", 0x1 | 0x4, 1, mode)
    return string(name.encode("latin-1")) + string(longname.encode("latin-1")) + attrs


def listing(ident, case, calls):
    """The answer to the calls-th READDIR of a folder of the case."""
    if case == "schleife":
        if calls > 1:
            return status(ident, FX_EOF)
        names = [entry(".", True), entry("..", True), entry("a", True)]
        return packet(FXP_NAME, ident, struct.pack(">I", len(names)) + b"".join(names))
    if case == "endlos":
        first = (calls - 1) * 100
        names = [entry("n%08d.txt" % (first + i), False) for i in range(100)]
        return packet(FXP_NAME, ident, struct.pack(">I", len(names)) + b"".join(names))
    if case == "nullname":
        if calls > 1:
            return status(ident, FX_EOF)
        names = [entry("gut.txt", False), entry("evil\0.txt", False)]
        return packet(FXP_NAME, ident, struct.pack(">I", len(names)) + b"".join(names))
    if case == "abbruch":
        if calls > 1:
            return status(ident, FX_FAILURE)
        return packet(FXP_NAME, ident, struct.pack(">I", 1) + entry("eins.txt", False))
    if case == "zuviele":
        return packet(FXP_NAME, ident, struct.pack(">I", 5) + entry("eins.txt", False))
    if case == "keinname":
        return packet(FXP_NAME, ident, struct.pack(">I", 0))
    if case == "fremdart":
        return packet(FXP_ATTRS, ident, struct.pack(">IQI", 0x1 | 0x4, 1, 0o100644))
    if case == "fremdeid":
        return packet(FXP_NAME, ident ^ 0x5A5A, struct.pack(">I", 1) + entry("eins.txt", False))
    return status(ident, FX_EOF)


class Body:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def u32(self):
        (value,) = struct.unpack(">I", self.data[self.pos:self.pos + 4])
        self.pos += 4
        return value

    def u64(self):
        (value,) = struct.unpack(">Q", self.data[self.pos:self.pos + 8])
        self.pos += 8
        return value

    def string(self):
        n = self.u32()
        value = self.data[self.pos:self.pos + n]
        self.pos += n
        return value


def main():
    answered = set()   # cases whose trick has been played once
    own_ids = [0]      # the highest id below 2^31 the client has used
    readdirs = {}      # the READDIRs so far per folder handle
    realpaths = [0]    # the REALPATHs so far
    while True:
        (length,) = struct.unpack(">I", read_exact(4))
        data = read_exact(length)
        kind = data[0]
        if kind == FXP_INIT:
            send(struct.pack(">IBI", 5, FXP_VERSION, 3))
            continue
        (ident,) = struct.unpack(">I", data[1:5])
        if ident < 0x80000000:
            own_ids[0] = max(own_ids[0], ident)
        body = Body(data[5:])
        if kind in (FXP_OPEN, FXP_STAT, FXP_LSTAT, FXP_OPENDIR, FXP_REALPATH) \
                and folder_case(data[9:9 + struct.unpack(">I", data[5:9])[0]]) == "stumm":
            continue
        if kind == FXP_OPEN:
            path = body.string()
            send(packet(FXP_HANDLE, ident, string(b"h:" + path)))
        elif kind in (FXP_STAT, FXP_LSTAT):
            path = body.string()
            size = 2 * len(CONTENT) if case_of(path) == "kurz" else len(CONTENT)
            # A name without an extension is a folder that everyone may enter.
            mode = 0o040755 if not os.path.splitext(path)[1] else 0o100644
            send(packet(FXP_ATTRS, ident, struct.pack(">IQI", 0x1 | 0x4, size, mode)))
        elif kind == FXP_OPENDIR:
            path = body.string()
            send(packet(FXP_HANDLE, ident, string(b"d:" + path)))
        elif kind == FXP_READDIR:
            handle = body.string()
            readdirs[handle] = readdirs.get(handle, 0) + 1
            send(listing(ident, folder_case(handle[2:]), readdirs[handle]))
        elif kind == FXP_REALPATH:
            path = body.string()
            realpaths[0] += 1
            if folder_case(path) == "schleife":
                real = b"/schleife/ort/%d" % realpaths[0]
            else:
                real = b"/" + b"/".join(p for p in path.split(b"/") if p not in (b"", b"."))
            send(packet(FXP_NAME, ident, struct.pack(">I", 1) + string(real) + string(b"")
                        + struct.pack(">I", 0)))
        elif kind == FXP_CLOSE:
            handle = body.string()
            readdirs.pop(handle, None)
            case = case_of(handle[2:])
            answer = status(ident, FX_OK)
            if case == "ungefragt":
                answer += status(own_ids[0] + 1, FX_OK)
            send(answer)
        elif kind == FXP_READ:
            case = case_of(body.string()[2:])
            offset = body.u64()
            wanted = body.u32()
            chunk = CONTENT[offset:offset + wanted]
            first = case not in answered
            answered.add(case)
            if not chunk:
                send(status(ident, FX_EOF))
            elif case == "tropfen" and first:
                for byte in packet(FXP_DATA, ident, string(chunk)):
                    send(bytes([byte]))
                    time.sleep(1)
            elif case == "fremdeid" and first:
                send(packet(FXP_DATA, ident ^ 0x5A5A, string(chunk)))
            elif case == "doppelt" and first:
                send(packet(FXP_DATA, ident, string(chunk)) * 2)
            elif case == "ueberlang" and first:
                send(packet(FXP_DATA, ident, struct.pack(">I", len(chunk) + 1000) + chunk))
            elif case == "riesig" and first:
                send(struct.pack(">I", 0x80000000) + bytes([FXP_DATA]) + struct.pack(">I", ident))
            elif case == "zuviel" and first:
                send(packet(FXP_DATA, ident, string(chunk + b"mehr")))
            else:
                send(packet(FXP_DATA, ident, string(chunk)))
        else:
            send(status(ident, FX_OP_UNSUPPORTED))


if __name__ == "__main__":
    try:
        main()
    except (BrokenPipeError, ConnectionResetError):
        pass
