// sepmask: make quoted delimited text safe for line- and field-oriented tools.
//
// Sanitize mode (the default) replaces every field separator inside a quoted
// field with 0x1F and every record separator inside one with 0x1E; restore
// mode (-u) turns them back.  Input is streamed in fixed-size chunks, so any
// length runs in constant memory.
//
// Only C and POSIX headers, and nothing from the C++ runtime (no exceptions,
// RTTI, iostreams or heap): the same file builds against glibc and musl.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Settings and shared types

enum operation_mode { RESTORE_MODE = 0, SANITIZE_MODE = 1 };

constexpr char FIELD_SEPARATOR_MASK = 0x1F;  // ASCII US
constexpr char RECORD_SEPARATOR_MASK = 0x1E; // ASCII RS

using translator = void (*)(const char delimiter, const char quotechar,
                            const char recordsep, char *c);

// The base name keeps reports the same wherever the build ran from.
#ifdef __FILE_NAME__
#define SOURCE_NAME __FILE_NAME__
#else
#define SOURCE_NAME __FILE__
#endif

static const char *errno_text(void) {
  return errno == 0 ? "None" : strerror(errno);
}

// One formatted print per report, so a report is never interleaved with
// another; errno is cleared so that a follow-up report does not repeat it.
#define report_error(M, ...)                                                   \
  do {                                                                         \
    fprintf(stderr, "[ERROR] (%s:%d: errno: %s) " M "\n", SOURCE_NAME,         \
            __LINE__, errno_text() __VA_OPT__(, ) __VA_ARGS__);                \
    errno = 0;                                                                 \
  } while (0)

// ---------------------------------------------------------------------------
// Translators

// The quote state lives for the whole run: all inputs are one stream.
static void sanitize(const char delimiter, const char quotechar,
                     const char recordsep, char *c) {
  static bool isQuoteInEffect = false;
  static bool isMaybeEscapedQuoteChar = false;

  if (isMaybeEscapedQuoteChar) {
    // A second quote is half of a doubled quote; anything else closed the
    // field, and a separator right here is a real one.
    if (*c != quotechar)
      isQuoteInEffect = false;
    isMaybeEscapedQuoteChar = false;
  } else if (isQuoteInEffect) {
    if (*c == quotechar)
      isMaybeEscapedQuoteChar = true;
    else if (*c == delimiter)
      *c = FIELD_SEPARATOR_MASK;
    else if (*c == recordsep)
      *c = RECORD_SEPARATOR_MASK;
  } else if (*c == quotechar) {
    isQuoteInEffect = true;
  }
}

static void restore(const char delimiter, const char quotechar,
                    const char recordsep, char *c) {
  (void)quotechar;
  if (*c == RECORD_SEPARATOR_MASK)
    *c = recordsep;
  else if (*c == FIELD_SEPARATOR_MASK)
    *c = delimiter;
}

// ---------------------------------------------------------------------------
// Stream copier

static int copy_file(FILE *in, const operation_mode op_mode, const char del,
                     const char quo, const char rec) {
  char buffer[4096];
  translator trans;
  size_t nbytes;
  int read_errno;

  switch (op_mode) {
  case RESTORE_MODE:
    trans = restore;
    break;
  case SANITIZE_MODE:
    trans = sanitize;
    break;
  default:
    report_error("unexpected operating mode");
    goto error;
  }

  // fread only comes back short at the end of the input or on an error, so
  // a full chunk never needs the check and a short one is the last.
  do {
    nbytes = fread(buffer, 1, sizeof buffer, in);
    // Even a successful write may change errno, so the reason for a failed
    // read is kept aside until the bytes read before it are out.
    read_errno = errno;
    for (char *p = buffer, *stopat = buffer + nbytes; p < stopat; p++)
      trans(del, quo, rec, p);
    if (nbytes > 0 && fwrite(buffer, 1, nbytes, stdout) != nbytes) {
      report_error("Failed to write %zu bytes\n", nbytes);
      goto error;
    }
  } while (nbytes == sizeof buffer);

  if (ferror(in)) {
    errno = read_errno;
    report_error("Failed to read input");
    goto error;
  }
  return 0;

error:
  return 1;
}

// ---------------------------------------------------------------------------
// Driver

static void usage(const char *progname) {
  fprintf(stderr,
          "Usage: %s [OPTION] [files]\n"
          "\tfiles are zero or more filenames. If none given, read from "
          "standard input\n"
          "\t-u\tdefault false\trestore mode. replace nonprinting characters "
          "with original characters\n"
          "\t-d\tdefault ,\tfield separator character\n"
          "\t-t\tdefault false\tuse tab as the field separator character\n"
          "\t-q\tdefault \"\tfield quoting character\n"
          "\t-r\tdefault \\n\trecord separator character\n",
          progname);
}

int main(int argc, char *argv[]) {
  char del = ',';
  char quo = '"';
  char rec = '\n';
  operation_mode op_mode = SANITIZE_MODE;
  FILE *input = nullptr;
  int opt;

  // Whether options after the first operand still count is getopt's own
  // rule: glibc permutes, musl stops at the first operand.
  while ((opt = getopt(argc, argv, "usd:tq:r:")) != -1) {
    switch (opt) {
    case 'u':
      op_mode = RESTORE_MODE;
      break;
    case 's':
      op_mode = SANITIZE_MODE;
      break;
    case 'd':
      del = optarg[0]; // an empty operand gives NUL
      break;
    case 't':
      del = '\t';
      break;
    case 'q':
      quo = optarg[0];
      break;
    case 'r':
      rec = optarg[0];
      break;
    default: // getopt has printed its diagnostic
      usage(argv[0]);
      goto error;
    }
  }

  if (optind >= argc) {
    if (copy_file(stdin, op_mode, del, quo, rec) != 0) {
      report_error("failed to copy from stdin");
      goto error;
    }
  } else {
    for (int i = optind; i < argc; i++) {
      input = fopen(argv[i], "r");
      if (input == nullptr) {
        report_error("failed to open file %s", argv[i]);
        goto error;
      }
      if (copy_file(input, op_mode, del, quo, rec) != 0) {
        report_error("failed to copy from file %s", argv[i]);
        goto error;
      }
      fclose(input);
      input = nullptr;
    }
  }

  // Output still buffered here would otherwise be written by exit(), where a
  // failure cannot change the status.
  if (fflush(stdout) != 0) {
    report_error("failed to flush stdout");
    goto error;
  }
  return EXIT_SUCCESS;

error:
  if (input != nullptr)
    fclose(input);
  return EXIT_FAILURE;
}
