"""A FUSE file system whose files take every write and fail every close.

    python3 tests/eio_fs.py MOUNTPOINT

mounts it in the foreground until unmounted.  Files can be created, written
and read back, but their flush (sent by each close(2)) and release fail with
EIO, as a network file system reports a write it could not commit at close.
It holds everything in memory, for one test.

A file whose name begins read-fails-once-at-N (N in decimal) also fails one
read: a read
across byte N stops short there, the first read from N fails with EIO, and
later ones succeed, as a flaky disk or network may.  Reads go straight to
the file system (direct_io), so that each read(2) is one read here.

fusepy (Debian's python3-fusepy, module `fusepy`) speaks the FUSE 2 API
through ctypes, so it loads libfuse.so.2 (libfuse2); run as root, that mounts
with mount(2) and needs no fusermount.
"""

import errno
import os
import re
import stat
import sys
import time

from fusepy import FUSE, FuseOSError, Operations


FAILS_ONCE_AT = re.compile(r"read-fails-once-at-(\d+)(?!\d)")


class EioOnClose(Operations):
    def __init__(self):
        self.files = {}  # name (without the leading /) -> bytearray
        self.read_failed = set()  # names of those whose one failure is spent
        self.now = time.time()

    def _file(self, path):
        name = path.lstrip("/")
        if name not in self.files:
            raise FuseOSError(errno.ENOENT)
        return self.files[name]

    def getattr(self, path, fh=None):
        times = {"st_atime": self.now, "st_mtime": self.now, "st_ctime": self.now}
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2, **times}
        data = self._file(path)
        return {"st_mode": stat.S_IFREG | 0o644, "st_nlink": 1, "st_size": len(data), **times}

    def readdir(self, path, fh):
        return [".", "..", *self.files]

    def create(self, path, mode, fi=None):
        self.files[path.lstrip("/")] = bytearray()
        self.read_failed.discard(path.lstrip("/"))
        return 0

    def open(self, path, flags):
        self._file(path)
        return 0

    def truncate(self, path, length, fh=None):
        data = self._file(path)
        self.read_failed.discard(path.lstrip("/"))
        del data[length:]
        data.extend(bytes(length - len(data)))

    def write(self, path, buf, offset, fh):
        data = self._file(path)
        if offset > len(data):
            data.extend(bytes(offset - len(data)))
        data[offset:offset + len(buf)] = buf
        return len(buf)

    def read(self, path, size, offset, fh):
        data = self._file(path)
        name = path.lstrip("/")
        fails = FAILS_ONCE_AT.match(name)
        if fails and name not in self.read_failed:
            at = int(fails.group(1))
            if offset == at:
                self.read_failed.add(name)
                raise FuseOSError(errno.EIO)
            if offset < at:
                size = min(size, at - offset)
        return bytes(data[offset:offset + size])

    def unlink(self, path):
        self._file(path)
        del self.files[path.lstrip("/")]

    def flush(self, path, fh):
        raise FuseOSError(errno.EIO)

    def release(self, path, fh):
        raise FuseOSError(errno.EIO)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: eio_fs.py MOUNTPOINT")
    # One thread: the test's processes take turns anyway.
    FUSE(EioOnClose(), sys.argv[1], foreground=True, nothreads=True, fsname="eio_fs", direct_io=True)
    os._exit(0)
