// Fuzz target for the stream copier: every kernel of the table that the
// machine runs is held to the per-byte translators, and those to a model of
// the rules, over input cut into pieces the way the driver reads several
// files as one stream.
//
// Input layout, so that mutations of the data leave the settings alone:
//   byte 0      mode: 7 mod 8 is an invalid mode, else odd sanitizes and
//               even restores
//   bytes 1-3   delimiter, quotechar, recordsep (any values)
//   byte 4      number of sized pieces, mod 32
//   then        that many 16-bit little-endian piece sizes
//   the rest    the data; whatever the sized pieces leave is one more piece
// A size beyond what is left takes what is left, so later pieces are empty.

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The program's own source, so the file-static kernels and state are in
// reach; libFuzzer has the main.
#define main sepmask_main
#include "../sepmask.cpp"
#undef main

namespace {

constexpr size_t MAX_PIECES = 32;

struct state {
  bool in_quote, maybe_escaped;
  bool operator==(const state &) const = default;
};

state current_state() {
  return {quote_state.isQuoteInEffect, quote_state.isMaybeEscapedQuoteChar};
}

struct settings {
  operation_mode mode;
  char del, quo, rec;
};

struct plan {
  size_t n;
  size_t size[MAX_PIECES];
};

// What a run through copy_file left behind.
struct result {
  char *out = nullptr, *err = nullptr;
  size_t out_len = 0, err_len = 0;
  size_t pieces = 0; // run before the first failure, that one included
  int rc[MAX_PIECES];
  long pos[MAX_PIECES]; // where each input stood when copy_file returned
  state after[MAX_PIECES];

  result() = default;
  result(const result &) = delete;
  ~result() {
    free(out);
    free(err);
  }
};

FILE *saved_stdout, *saved_stderr;
bool capturing;

// A report must reach the real stderr even from inside a run.
[[noreturn]] __attribute__((format(printf, 2, 3))) void
fail(const char *kernel, const char *format, ...) {
  if (capturing) {
    stdout = saved_stdout;
    stderr = saved_stderr;
    capturing = false;
  }
  fprintf(stderr, "fuzz_copier: %s: ", kernel);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  abort();
}

const char *mode_name(operation_mode mode) {
  return mode == SANITIZE_MODE  ? "sanitize"
         : mode == RESTORE_MODE ? "restore"
                                : "invalid mode";
}

// Feeds the pieces to copy_file as the driver feeds files: each opened and
// enlarged in turn, the quote state carried across, stopping at a failure.
void run(const kernel_entry &k, const settings &s, const uint8_t *data,
         const plan &p, result &r) {
  kernels = &k;
  quote_state.isQuoteInEffect = false;
  quote_state.isMaybeEscapedQuoteChar = false;
  FILE *out = open_memstream(&r.out, &r.out_len);
  FILE *err = open_memstream(&r.err, &r.err_len);
  if (out == nullptr || err == nullptr)
    fail(k.name, "open_memstream failed");
  saved_stdout = stdout;
  saved_stderr = stderr;
  stdout = out;
  stderr = err;
  capturing = true;
  size_t at = 0;
  for (size_t i = 0; i < p.n; i++) {
    // glibc before 2.22 refuses a zero size, and an empty file is a case to
    // keep; opening /dev/null for every one would cost a fifth of the time.
    FILE *in = fmemopen(const_cast<uint8_t *>(data + at), p.size[i], "r");
    if (in == nullptr && p.size[i] == 0)
      in = fopen("/dev/null", "r");
    if (in == nullptr)
      fail(k.name, "cannot open piece %zu", i);
    enlarge_buffer(in);
    r.rc[i] = copy_file(in, s.mode, s.del, s.quo, s.rec);
    r.pos[i] = ftell(in);
    r.after[i] = current_state();
    fclose(in);
    r.pieces = i + 1;
    at += p.size[i];
    if (r.rc[i] != 0)
      break;
  }
  stdout = saved_stdout;
  stderr = saved_stderr;
  capturing = false;
  if (fclose(out) != 0 || fclose(err) != 0)
    fail(k.name, "closing the captured streams failed");
}

// A run of a valid mode reads every piece to its end, reports nothing and
// writes as many bytes as it read.
void check_clean(const kernel_entry &k, const settings &s, const plan &p,
                 size_t len, const result &r) {
  if (r.pieces != p.n)
    fail(k.name, "%s stopped after piece %zu of %zu", mode_name(s.mode),
         r.pieces, p.n);
  for (size_t i = 0; i < p.n; i++) {
    if (r.rc[i] != 0)
      fail(k.name, "%s returned %d on piece %zu", mode_name(s.mode), r.rc[i],
           i);
    if (r.pos[i] != long(p.size[i]))
      fail(k.name, "%s left piece %zu at %ld of %zu", mode_name(s.mode), i,
           r.pos[i], p.size[i]);
  }
  if (r.err_len != 0)
    fail(k.name, "%s reported: %.*s", mode_name(s.mode), int(r.err_len), r.err);
  if (r.out_len != len)
    fail(k.name, "%s wrote %zu bytes for %zu", mode_name(s.mode), r.out_len,
         len);
}

void check_same_bytes(const kernel_entry &k, const char *what, const char *got,
                      const char *want, size_t len) {
  // A byte loop would be traced comparison by comparison on every run.
  if (memcmp(got, want, len) == 0)
    return;
  for (size_t i = 0; i < len; i++)
    if (got[i] != want[i])
      fail(k.name, "%s: byte %zu is 0x%02x, expected 0x%02x", what, i,
           uint8_t(got[i]), uint8_t(want[i]));
}

void check_same_states(const kernel_entry &k, const settings &s,
                       const state *got, const state *want, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!(got[i] == want[i]))
      fail(k.name,
           "%s: quote state after piece %zu is {%d, %d}, expected {%d, %d}",
           mode_name(s.mode), i, got[i].in_quote, got[i].maybe_escaped,
           want[i].in_quote, want[i].maybe_escaped);
}

// The rules as the README states them, written apart from the program: a
// byte is inside when an odd number of quotes stands before it in the whole
// stream; inside, a delimiter that is not the quote becomes US, else a
// record separator becomes RS.  After a piece the state is inside, or just
// after a closing quote, or outside.
//
// The models steer nothing: only the program's own branches should count as
// coverage, and tracing each of their comparisons would cost most of a run.
// (gcc has no such attribute; its coverage report keeps to sepmask.cpp.)
#if defined(__clang__)
#define NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define NO_COVERAGE
#endif

NO_COVERAGE void model_sanitize(const settings &s, const uint8_t *data,
                                const plan &p, char *out, state *after) {
  bool inside = false;
  size_t at = 0;
  for (size_t i = 0; i < p.n; i++) {
    for (size_t end = at + p.size[i]; at < end; at++) {
      const char c = char(data[at]);
      if (c == s.quo)
        inside = !inside;
      out[at] = c == s.quo             ? c
                : inside && c == s.del ? FIELD_SEPARATOR_MASK
                : inside && c == s.rec ? RECORD_SEPARATOR_MASK
                                       : c;
    }
    const bool closed = !inside && at > 0 && char(data[at - 1]) == s.quo;
    after[i] = {inside || closed, closed};
  }
}

NO_COVERAGE void model_restore(const settings &s, const uint8_t *data,
                               size_t len, char *out) {
  for (size_t i = 0; i < len; i++) {
    const char c = char(data[i]);
    out[i] = c == FIELD_SEPARATOR_MASK    ? s.del
             : c == RECORD_SEPARATOR_MASK ? s.rec
                                          : c;
  }
}

// The rows of the kernel table that this machine runs, the reference (the
// last row, the translator alone) first, as the others are held to it.
size_t runnable_kernels(const kernel_entry **k) {
  size_t n = 0;
  k[n++] = &kernel_table[KERNEL_COUNT - 1];
  for (size_t i = 0; i + 1 < KERNEL_COUNT; i++)
    if (kernel_table[i].runs_here != nullptr && kernel_table[i].runs_here())
      k[n++] = &kernel_table[i];
  return n;
}

// A kernel that left its blocks to the translator would still give the right
// bytes, only slower, so what each one reports done is held to every whole
// block, at every length of a chunk.
void check_whole_blocks(const kernel_entry *const *k, size_t nk) {
  alignas(BLOCK_SIZE) static char chunk[CHUNK_SIZE];
  for (size_t i = 0; i < sizeof chunk; i++)
    chunk[i] = "a,\"b\n"[i % 5];
  for (size_t j = 1; j < nk; j++) {
    const block_kernel both[2] = {k[j]->sanitize, k[j]->restore};
    for (size_t n = 0; n <= sizeof chunk; n++) {
      for (int m = 0; m < 2; m++) {
        const size_t done = both[m](chunk, n, ',', '"', '\n');
        if (done != n / BLOCK_SIZE * BLOCK_SIZE)
          fail(k[j]->name, "%s kernel did %zu of %zu bytes",
               m == 0 ? "sanitize" : "restore", done, n);
      }
    }
  }
  quote_state.isQuoteInEffect = false;
  quote_state.isMaybeEscapedQuoteChar = false;
}

// The default branch must turn the call down before touching either stream.
void check_invalid_mode(const kernel_entry *const *k, size_t nk,
                        const settings &s, const uint8_t *data, const plan &p) {
  for (size_t j = 0; j < nk; j++) {
    result r;
    run(*k[j], s, data, p, r);
    if (r.pieces != 1 || r.rc[0] != 1)
      fail(k[j]->name, "mode %d: copy_file returned %d, expected 1",
           int(s.mode), r.rc[0]);
    if (r.pos[0] != 0)
      fail(k[j]->name, "mode %d: copy_file read %ld bytes", int(s.mode),
           r.pos[0]);
    if (r.out_len != 0)
      fail(k[j]->name, "mode %d: copy_file wrote %zu bytes", int(s.mode),
           r.out_len);
    if (r.err_len == 0 || strstr(r.err, "unexpected operating mode") == nullptr)
      fail(k[j]->name, "mode %d: no report of the mode: \"%.*s\"", int(s.mode),
           int(r.err_len), r.err);
    if (!(r.after[0] == state{false, false}))
      fail(k[j]->name, "mode %d: quote state changed", int(s.mode));
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  static const kernel_entry *k[KERNEL_COUNT];
  static const size_t nk = runnable_kernels(k);
  static const bool blocks_checked = (check_whole_blocks(k, nk), true);
  (void)blocks_checked;
  if (size < 5)
    return 0;

  settings s;
  s.mode = bytes[0] % 8 == 7   ? static_cast<operation_mode>(2 + bytes[0] / 8)
           : bytes[0] % 2 == 1 ? SANITIZE_MODE
                               : RESTORE_MODE;
  s.del = char(bytes[1]);
  s.quo = char(bytes[2]);
  s.rec = char(bytes[3]);
  size_t cuts = bytes[4] % MAX_PIECES;
  bytes += 5;
  size -= 5;
  if (cuts > size / 2)
    cuts = size / 2;
  const uint8_t *data = bytes + 2 * cuts;
  const size_t len = size - 2 * cuts;
  plan p;
  p.n = cuts + 1;
  size_t left = len;
  for (size_t i = 0; i < cuts; i++) {
    size_t want = bytes[2 * i] | size_t{bytes[2 * i + 1]} << 8;
    p.size[i] = want < left ? want : left;
    left -= p.size[i];
  }
  p.size[cuts] = left;

  if (s.mode != SANITIZE_MODE && s.mode != RESTORE_MODE) {
    check_invalid_mode(k, nk, s, data, p);
    return 0;
  }

  // One allocation of at least a byte, so that empty data needs no case.
  char *model = static_cast<char *>(malloc(len + 1));
  state model_after[MAX_PIECES];
  if (s.mode == SANITIZE_MODE)
    model_sanitize(s, data, p, model, model_after);
  else {
    model_restore(s, data, len, model);
    for (size_t i = 0; i < p.n; i++)
      model_after[i] = {false, false};
  }

  result ref;
  run(*k[0], s, data, p, ref);
  check_clean(*k[0], s, p, len, ref);
  check_same_bytes(*k[0], "translator against the model", ref.out, model, len);
  check_same_states(*k[0], s, ref.after, model_after, p.n);
  free(model);

  for (size_t j = 1; j < nk; j++) {
    result r;
    run(*k[j], s, data, p, r);
    check_clean(*k[j], s, p, len, r);
    check_same_bytes(*k[j], mode_name(s.mode), r.out, ref.out, len);
    check_same_states(*k[j], s, r.after, ref.after, p.n);
  }

  // US and RS already in the input are not told apart from masks by
  // restore, so only input without them must come back whole.
  if (s.mode == SANITIZE_MODE &&
      memchr(data, FIELD_SEPARATOR_MASK, len) == nullptr &&
      memchr(data, RECORD_SEPARATOR_MASK, len) == nullptr) {
    const settings back = {RESTORE_MODE, s.del, s.quo, s.rec};
    for (size_t j = 0; j < nk; j++) {
      result r;
      run(*k[j], back, reinterpret_cast<const uint8_t *>(ref.out), p, r);
      check_clean(*k[j], back, p, len, r);
      check_same_bytes(*k[j], "restore of sanitized output", r.out,
                       reinterpret_cast<const char *>(data), len);
    }
  }
  return 0;
}
