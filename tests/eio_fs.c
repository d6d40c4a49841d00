// A FUSE file system whose files take every write and fail every close.
//
//     tests/eio-fs MOUNTPOINT
//
// mounts it in the foreground until unmounted.  Files can be created, written
// and read back, but their flush (sent by each close(2)) and release fail
// with EIO, as a network file system reports a write it could not commit at
// close.  It holds everything in memory, for one test.
//
// A file whose name begins read-fails-once-at-N (N in decimal) also fails one
// read: a read across byte N stops short there, the first read from N fails
// with EIO, and later ones succeed, as a flaky disk or network may.  Reads go
// straight to the file system (direct_io), so that each read(2) is one read
// here.
//
// Run as root, libfuse mounts with mount(2) and needs no fusermount3.

#define _POSIX_C_SOURCE 200809L
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct file {
  struct file *next;
  char *name; // without the leading /
  char *data;
  size_t size;
  int read_failed; // its one failing read is spent
};

static struct file *files;
static time_t now;

static struct file *find(const char *path) {
  for (struct file *f = files; f; f = f->next)
    if (strcmp(f->name, path + 1) == 0)
      return f;
  return NULL;
}

// Grown bytes are zeros, as in a sparse file.
static int resize(struct file *f, size_t size) {
  char *data = realloc(f->data, size ? size : 1);
  if (!data)
    return -ENOMEM;
  if (size > f->size)
    memset(data + f->size, 0, size - f->size);
  f->data = data;
  f->size = size;
  return 0;
}

static int fails_once_at(const char *name, off_t *at) {
  static const char prefix[] = "read-fails-once-at-";
  const char *digits = name + sizeof prefix - 1;
  if (strncmp(name, prefix, sizeof prefix - 1) != 0 || *digits < '0' ||
      *digits > '9')
    return 0;
  *at = strtoll(digits, NULL, 10);
  return 1;
}

static void *fs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  (void)conn;
  cfg->direct_io = 1;
  return NULL;
}

static int fs_getattr(const char *path, struct stat *st,
                      struct fuse_file_info *fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  st->st_atime = st->st_mtime = st->st_ctime = now;
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  struct file *f = find(path);
  if (!f)
    return -ENOENT;
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  st->st_size = f->size;
  return 0;
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill,
                      off_t offset, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags) {
  (void)path, (void)offset, (void)fi, (void)flags;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  for (struct file *f = files; f; f = f->next)
    fill(buf, f->name, NULL, 0, 0);
  return 0;
}

static int fs_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
  (void)mode, (void)fi;
  struct file *f = find(path);
  if (!f) {
    f = calloc(1, sizeof *f);
    if (!f || !(f->name = malloc(strlen(path)))) {
      free(f);
      return -ENOMEM;
    }
    strcpy(f->name, path + 1);
    f->next = files;
    files = f;
  }
  f->read_failed = 0;
  return resize(f, 0);
}

// libfuse lets the kernel pass O_TRUNC to open rather than truncate first.
static int fs_open(const char *path, struct fuse_file_info *fi) {
  struct file *f = find(path);
  if (!f)
    return -ENOENT;
  if (!(fi->flags & O_TRUNC))
    return 0;
  f->read_failed = 0;
  return resize(f, 0);
}

static int fs_truncate(const char *path, off_t size,
                       struct fuse_file_info *fi) {
  (void)fi;
  struct file *f = find(path);
  if (!f)
    return -ENOENT;
  f->read_failed = 0;
  return resize(f, size);
}

static int fs_write(const char *path, const char *buf, size_t size,
                    off_t offset, struct fuse_file_info *fi) {
  (void)fi;
  struct file *f = find(path);
  if (!f)
    return -ENOENT;
  if (offset + size > f->size) {
    int res = resize(f, offset + size);
    if (res)
      return res;
  }
  memcpy(f->data + offset, buf, size);
  return size;
}

static int fs_read(const char *path, char *buf, size_t size, off_t offset,
                   struct fuse_file_info *fi) {
  (void)fi;
  struct file *f = find(path);
  off_t at;
  if (!f)
    return -ENOENT;
  if (!f->read_failed && fails_once_at(f->name, &at)) {
    if (offset == at) {
      f->read_failed = 1;
      return -EIO;
    }
    if (offset < at && size > (size_t)(at - offset))
      size = at - offset;
  }
  if ((size_t)offset >= f->size)
    return 0;
  if (size > f->size - offset)
    size = f->size - offset;
  memcpy(buf, f->data + offset, size);
  return size;
}

static int fs_unlink(const char *path) {
  for (struct file **p = &files; *p; p = &(*p)->next) {
    struct file *f = *p;
    if (strcmp(f->name, path + 1) == 0) {
      *p = f->next;
      free(f->name);
      free(f->data);
      free(f);
      return 0;
    }
  }
  return -ENOENT;
}

static int fs_flush(const char *path, struct fuse_file_info *fi) {
  (void)path, (void)fi;
  return -EIO;
}

static int fs_release(const char *path, struct fuse_file_info *fi) {
  (void)path, (void)fi;
  return -EIO;
}

static const struct fuse_operations operations = {
    .init = fs_init,
    .getattr = fs_getattr,
    .readdir = fs_readdir,
    .create = fs_create,
    .open = fs_open,
    .truncate = fs_truncate,
    .write = fs_write,
    .read = fs_read,
    .unlink = fs_unlink,
    .flush = fs_flush,
    .release = fs_release,
};

int main(int argc, char *argv[]) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s MOUNTPOINT\n", argv[0]);
    return 1;
  }
  now = time(NULL);
  // One thread: the test's processes take turns anyway.
  char *args[] = {argv[0], "-f", "-s", "-o", "fsname=eio_fs", argv[1], NULL};
  return fuse_main(sizeof args / sizeof *args - 1, args, &operations, NULL);
}
