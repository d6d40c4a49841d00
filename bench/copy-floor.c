// copy-floor FILE: copies FILE to stdout with sepmask's I/O pattern and no
// translation, so that the benchmark shows what the I/O alone costs.
//
// INPUT_BUFFER_SIZE is the size of the buffer sepmask gives its inputs with
// setvbuf, and CHUNK_SIZE the size of its reads (the Makefile takes both
// from sepmask.cpp); stdout keeps its default buffering, as in sepmask.

#include <errno.h>
#include <stdio.h>
#include <string.h>

static char input_buffer[INPUT_BUFFER_SIZE];

int main(int argc, char **argv) {
  char chunk[CHUNK_SIZE];
  FILE *in;
  size_t n;
  int read_errno;

  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  in = fopen(argv[1], "r");
  if (in == NULL) {
    fprintf(stderr, "copy-floor: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  if (setvbuf(in, input_buffer, _IOFBF, sizeof input_buffer) != 0) {
    fprintf(stderr, "copy-floor: setvbuf failed\n");
    return 1;
  }
  do {
    n = fread(chunk, 1, sizeof chunk, in);
    read_errno = errno; // a write may change it
    if (n > 0 && fwrite(chunk, 1, n, stdout) != n) {
      fprintf(stderr, "copy-floor: write: %s\n", strerror(errno));
      return 1;
    }
  } while (n == sizeof chunk);
  if (ferror(in)) {
    fprintf(stderr, "copy-floor: %s: read: %s\n", argv[1],
            strerror(read_errno));
    return 1;
  }
  fclose(in);
  if (fflush(stdout) != 0) {
    fprintf(stderr, "copy-floor: write: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}
