// sepmask: make quoted delimited text safe for line- and field-oriented tools.
//
// Sanitize mode (the default) replaces every field separator inside a quoted
// field with 0x1F and every record separator inside one with 0x1E; restore
// mode (-u) turns them back.  Input is streamed in fixed-size chunks, so any
// length runs in constant memory.  Vector kernels, chosen at start-up, do
// the whole 64-byte blocks of a chunk; the per-byte translators state the
// rules and do the rest.
//
// Only C and POSIX headers (and ioctl's, on Linux), and nothing from the C++
// runtime (no exceptions, RTTI, iostreams or heap): the same file builds
// against glibc and musl.

// 64-bit file offsets on 32-bit systems too, whatever the build flags say:
// with 32-bit ones a file of 2 GiB or more fails to open, and fstat fails
// on it, which would leave the input-is-output check blind.  Set here, as
// it must come before any header.
#define _FILE_OFFSET_BITS 64

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "64-bit file offsets");

#ifdef _WIN32
#include <io.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// Binary mode: text mode would end the input at a 0x1A byte and turn CRLF
// into LF on the way in and LF into CRLF on the way out.
#define READ_MODE "rb"
// mingw's start-up code expands wildcards in the operands, as cmd.exe
// leaves that to the program.
extern "C" {
int _dowildcard = -1;
}
#else
#define READ_MODE "r"
#endif

// ---------------------------------------------------------------------------
// Settings and shared types

// A fixed underlying type makes every value of it a valid operation_mode, so
// a caller's stray value reaches copy_file's report instead of undefined
// behaviour.
enum operation_mode : int { RESTORE_MODE = 0, SANITIZE_MODE = 1 };

constexpr char FIELD_SEPARATOR_MASK = 0x1F;  // ASCII US
constexpr char RECORD_SEPARATOR_MASK = 0x1E; // ASCII RS

using translator = void (*)(const char delimiter, const char quotechar,
                            const char recordsep, char *c);

// A block kernel translates the whole 64-byte blocks at the start of a chunk
// and returns how many bytes it did; the translator does the rest.
constexpr size_t BLOCK_SIZE = 64;
using block_kernel = size_t (*)(char *chunk, size_t nbytes,
                                const char delimiter, const char quotechar,
                                const char recordsep);

// Kernels come in families, one an instruction set architecture, each in a
// section of its own below; the kernel table after them has a row for every
// level of every family, best first.  Each section defines its family's row
// macro: BUILT_HERE where its kernels are built, NOT_BUILT elsewhere, which
// keeps only the level's name, so that SEPMASK_KERNEL knows every family's
// names in every build and one setting serves a mixed fleet.
struct kernel_entry {
  const char *name; // as SEPMASK_KERNEL gives it
  // Whether this processor has the level; nullptr where it is not built.
  bool (*runs_here)(void);
  block_kernel sanitize, restore;
};

// clang-format 14 and 19 lay out a braced list in a macro each its own way.
// clang-format off
#define BUILT_HERE(name, runs_here, sanitize, restore)                         \
  { name, runs_here, sanitize, restore }
#define NOT_BUILT(name, ...)                                                   \
  { name, nullptr, nullptr, nullptr }
// clang-format on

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
// Translators: the reference

// The quote state lives for the whole run, since all inputs are one stream,
// and is shared by the translator and the kernels: after any prefix of the
// run it is the same whichever of them scanned it.
static struct {
  bool isQuoteInEffect = false;
  bool isMaybeEscapedQuoteChar = false;
} quote_state;

static void sanitize(const char delimiter, const char quotechar,
                     const char recordsep, char *c) {
  if (quote_state.isMaybeEscapedQuoteChar) {
    // A second quote is half of a doubled quote; anything else closed the
    // field, and a separator right here is a real one.
    if (*c != quotechar)
      quote_state.isQuoteInEffect = false;
    quote_state.isMaybeEscapedQuoteChar = false;
  } else if (quote_state.isQuoteInEffect) {
    if (*c == quotechar)
      quote_state.isMaybeEscapedQuoteChar = true;
    else if (*c == delimiter)
      *c = FIELD_SEPARATOR_MASK;
    else if (*c == recordsep)
      *c = RECORD_SEPARATOR_MASK;
  } else if (*c == quotechar) {
    quote_state.isQuoteInEffect = true;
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
// Translators: block kernels
//
// After a quote that ends a quoted field (AFTER_QUOTE) every byte is treated
// as it would be outside quotes: another quote reopens the field just as a
// quote outside opens one.  So the state is one bit, and a byte is inside
// quotes exactly when an odd number of quotes stands before it in the run.
// Over a block of 64 bytes that is the prefix XOR of the quote bits, carried
// from block to block as all ones or all zeros.  Quotes themselves are never
// masked; record separators are masked before delimiters, so that a byte
// that is both ends up as US.
//
// Each instruction set has its kernels written out in full.  A template over
// the sets cannot take its target attribute from its parameter, so its body
// passes vectors without the set enabled: clang 14 rejects that and g++ 12
// warns of the changed ABI.  A generic version stamped out once per set by a
// macro measured 1.35 times slower on SSE2.

// Bit i of the result is the XOR of bits 0 to i.
static inline uint64_t prefix_xor(uint64_t bits) {
  bits ^= bits << 1;
  bits ^= bits << 2;
  bits ^= bits << 4;
  bits ^= bits << 8;
  bits ^= bits << 16;
  bits ^= bits << 32;
  return bits;
}

// The bytes of a block that lie inside quotes, from its quote bits.
static inline uint64_t inside_bits(uint64_t quotes, uint64_t &inside_carry) {
  const uint64_t parity = prefix_xor(quotes) ^ inside_carry;
  inside_carry = parity >> 63 ? ~uint64_t{0} : 0;
  return parity & ~quotes;
}

static inline uint64_t carry_from_state(void) {
  return quote_state.isQuoteInEffect && !quote_state.isMaybeEscapedQuoteChar
             ? ~uint64_t{0}
             : 0;
}

// A run that ends on a quote closing a field leaves AFTER_QUOTE, as the
// translator would have.
static inline void state_from_carry(uint64_t inside_carry, bool ends_on_quote) {
  quote_state.isQuoteInEffect = inside_carry || ends_on_quote;
  quote_state.isMaybeEscapedQuoteChar = !inside_carry && ends_on_quote;
}

static inline size_t whole_blocks(size_t nbytes) {
  return nbytes - nbytes % BLOCK_SIZE;
}

static size_t no_blocks(char *, size_t, const char, const char, const char) {
  return 0;
}

// The scalar kernels work a 64-bit word at a time.  A word holds eight bytes
// of the block, the first in its lowest byte on little-endian machines and in
// its highest on big-endian ones; only the moves from byte to byte in memory
// order depend on which.
constexpr uint64_t LOW_BITS = 0x0101010101010101;
constexpr uint64_t HIGH_BITS = 0x8080808080808080;
constexpr unsigned WORD_SIZE = sizeof(uint64_t);

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
static inline uint64_t toward_later_bytes(uint64_t w, unsigned n) {
  return w >> (8 * n);
}
constexpr unsigned LAST_BYTE_SHIFT = 0;
#else
static inline uint64_t toward_later_bytes(uint64_t w, unsigned n) {
  return w << (8 * n);
}
constexpr unsigned LAST_BYTE_SHIFT = 56;
#endif

static inline uint64_t broadcast(char c) { return LOW_BITS * uint8_t(c); }

// memcpy is how a word is read from any address; compilers make it one load.
static inline uint64_t load_word(const char *p) {
  uint64_t w;
  memcpy(&w, p, sizeof w);
  return w;
}

static inline void store_word(char *p, uint64_t w) { memcpy(p, &w, sizeof w); }

// The high bit of each byte of w that equals that byte of c, where not_c is
// ~c; the other bits are left over.  y is ~(w ^ c), all ones where the bytes
// match, and (y | 0x80) - 0x7F keeps the high bit only where y's low seven
// bits are all ones.  No byte borrows from the next, so unlike the borrow
// trick a match marks none of its neighbours.
static inline uint64_t match_high_bits(uint64_t w, uint64_t not_c) {
  const uint64_t y = w ^ not_c;
  return ((y | HIGH_BITS) - ~HIGH_BITS) & y;
}

// A block's quotes are gathered with byte j of word i at bit 8j + i (byte j
// counted in the word's own order, not memory's): one shift per word instead
// of a bit per byte.  The prefix XOR then runs along each word's bytes and
// across the words in that layout, and each word takes its inside bits back
// out with one shift.
static inline uint64_t scalar_quotes(const char *p, uint64_t not_quote) {
  uint64_t quotes = 0;
#pragma GCC unroll 8
  for (unsigned i = 0; i < BLOCK_SIZE / WORD_SIZE; i++)
    quotes |= (match_high_bits(load_word(p + WORD_SIZE * i), not_quote) &
               HIGH_BITS) >>
              (7 - i);
  return quotes;
}

static inline uint64_t scalar_inside(uint64_t quotes, uint64_t &inside_carry) {
  uint64_t parity = quotes;
  parity ^= toward_later_bytes(parity, 1);
  parity ^= toward_later_bytes(parity, 2);
  parity ^= toward_later_bytes(parity, 4);
  // Bit i of the last byte is now word i's own parity; the words before each
  // one add theirs.
  uint64_t before = parity >> LAST_BYTE_SHIFT & 0xFF;
  before ^= before << 1;
  before ^= before << 2;
  before ^= before << 4;
  parity ^= (before << 1 & 0xFF) * LOW_BITS ^ inside_carry;
  inside_carry = parity >> (LAST_BYTE_SHIFT + 7) & 1 ? ~uint64_t{0} : 0;
  return parity & ~quotes;
}

static size_t sanitize_scalar(char *chunk, size_t nbytes, const char delimiter,
                              const char quotechar, const char recordsep) {
  const uint64_t not_quote = broadcast(char(~quotechar)),
                 not_del = broadcast(char(~delimiter)),
                 not_rec = broadcast(char(~recordsep));
  // Selected bytes equal the separator, so XOR by these turns them to masks.
  // A record separator that is the delimiter is the delimiter's to mask.
  const uint64_t to_us = uint8_t(delimiter ^ FIELD_SEPARATOR_MASK);
  const uint64_t to_rs =
      recordsep == delimiter ? 0 : uint8_t(recordsep ^ RECORD_SEPARATOR_MASK);
  uint64_t inside_carry = carry_from_state(), quotes = 0;
  const size_t done = whole_blocks(nbytes);
  // The next block's quotes are gathered before this one is written, so
  // that the processor can do that while the prefix XOR works its way down.
  uint64_t next_quotes = done > 0 ? scalar_quotes(chunk, not_quote) : 0;
  for (size_t at = 0; at < done; at += BLOCK_SIZE) {
    char *p = chunk + at;
    quotes = next_quotes;
    const uint64_t inside = scalar_inside(quotes, inside_carry);
    if (at + BLOCK_SIZE < done)
      next_quotes = scalar_quotes(p + BLOCK_SIZE, not_quote);
    // Most blocks of most files hold no quoted byte: nothing to write.
    if (inside == 0)
      continue;
#pragma GCC unroll 8
    for (unsigned i = 0; i < BLOCK_SIZE / WORD_SIZE; i++) {
      const uint64_t w = load_word(p + WORD_SIZE * i);
      const uint64_t in = inside << (7 - i) & HIGH_BITS;
      const uint64_t us = in & match_high_bits(w, not_del);
      const uint64_t rs = in & match_high_bits(w, not_rec);
      store_word(p + WORD_SIZE * i, w ^ (us >> 7) * to_us ^ (rs >> 7) * to_rs);
    }
  }
  if (done > 0)
    state_from_carry(inside_carry, quotes >> (LAST_BYTE_SHIFT + 7) & 1);
  return done;
}

// US and RS differ in the low bit alone, so one compare finds both.
static_assert((FIELD_SEPARATOR_MASK ^ RECORD_SEPARATOR_MASK) == 1);

static size_t restore_scalar(char *chunk, size_t nbytes, const char delimiter,
                             const char quotechar, const char recordsep) {
  (void)quotechar;
  const uint64_t not_us = broadcast(char(~FIELD_SEPARATOR_MASK));
  const uint64_t from_rs = uint8_t(recordsep ^ RECORD_SEPARATOR_MASK);
  const uint64_t us_from_rs =
      uint8_t(delimiter ^ FIELD_SEPARATOR_MASK) ^ from_rs;
  const size_t done = whole_blocks(nbytes);
  for (char *p = chunk; p < chunk + done; p += BLOCK_SIZE) {
#pragma GCC unroll 8
    for (unsigned i = 0; i < BLOCK_SIZE; i += WORD_SIZE) {
      const uint64_t w = load_word(p + i);
      // With the low bit set, RS reads as US; the low bit tells them apart.
      const uint64_t hit =
          match_high_bits(w | LOW_BITS, not_us) >> 7 & LOW_BITS;
      store_word(p + i, w ^ hit * from_rs ^ (w & hit) * us_from_rs);
    }
  }
  return done;
}

#if defined(__x86_64__)
#include <immintrin.h>
#define X86_64_ROW BUILT_HERE

// SSE2 is part of x86-64 itself: no target attribute needed.

// Byte i of the result is all ones when bit i is set.
static inline __m128i expand_sse2(uint16_t bits) {
  __m128i x = _mm_cvtsi32_si128(bits);
  x = _mm_unpacklo_epi8(x, x);
  x = _mm_unpacklo_epi16(x, x);
  x = _mm_unpacklo_epi32(x, x); // low byte eight times, then the high byte
  const __m128i bit = _mm_set1_epi64x(0x8040201008040201);
  return _mm_cmpeq_epi8(_mm_and_si128(x, bit), bit);
}

static inline __m128i select_sse2(__m128i where, __m128i to, __m128i v) {
  return _mm_or_si128(_mm_and_si128(where, to), _mm_andnot_si128(where, v));
}

static size_t sanitize_sse2(char *chunk, size_t nbytes, const char delimiter,
                            const char quotechar, const char recordsep) {
  const __m128i quote = _mm_set1_epi8(quotechar);
  const __m128i del = _mm_set1_epi8(delimiter);
  const __m128i rec = _mm_set1_epi8(recordsep);
  const __m128i us = _mm_set1_epi8(FIELD_SEPARATOR_MASK);
  const __m128i rs = _mm_set1_epi8(RECORD_SEPARATOR_MASK);
  uint64_t inside_carry = carry_from_state(), quotes = 0;
  const size_t done = whole_blocks(nbytes);
  for (size_t at = 0; at < done; at += BLOCK_SIZE) {
    __m128i *p = reinterpret_cast<__m128i *>(chunk + at);
    __m128i v[4];
    quotes = 0;
    for (int i = 0; i < 4; i++) {
      v[i] = _mm_loadu_si128(p + i);
      quotes |=
          uint64_t{uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v[i], quote)))}
          << (16 * i);
    }
    const uint64_t inside = inside_bits(quotes, inside_carry);
    for (int i = 0; i < 4; i++) {
      const __m128i in = expand_sse2(inside >> (16 * i));
      __m128i out =
          select_sse2(_mm_and_si128(in, _mm_cmpeq_epi8(v[i], rec)), rs, v[i]);
      out = select_sse2(_mm_and_si128(in, _mm_cmpeq_epi8(v[i], del)), us, out);
      _mm_storeu_si128(p + i, out);
    }
  }
  if (done > 0)
    state_from_carry(inside_carry, quotes >> 63);
  return done;
}

static size_t restore_sse2(char *chunk, size_t nbytes, const char delimiter,
                           const char quotechar, const char recordsep) {
  (void)quotechar;
  const __m128i us = _mm_set1_epi8(FIELD_SEPARATOR_MASK);
  const __m128i rs = _mm_set1_epi8(RECORD_SEPARATOR_MASK);
  const __m128i del = _mm_set1_epi8(delimiter);
  const __m128i rec = _mm_set1_epi8(recordsep);
  const size_t done = whole_blocks(nbytes);
  for (__m128i *p = reinterpret_cast<__m128i *>(chunk),
               *end = reinterpret_cast<__m128i *>(chunk + done);
       p < end; p++) {
    const __m128i v = _mm_loadu_si128(p);
    const __m128i out = select_sse2(_mm_cmpeq_epi8(v, rs), rec, v);
    _mm_storeu_si128(p, select_sse2(_mm_cmpeq_epi8(v, us), del, out));
  }
  return done;
}

#define TARGET_AVX2 __attribute__((target("avx2")))

// Byte i of the result is all ones when bit i is set.
TARGET_AVX2 static inline __m256i expand_avx2(uint32_t bits) {
  // Each 128-bit lane shuffles on its own, so each is sent its two bytes.
  const __m256i spread =
      _mm256_setr_epi64x(0x0000000000000000, 0x0101010101010101,
                         0x0202020202020202, 0x0303030303030303);
  const __m256i x = _mm256_shuffle_epi8(_mm256_set1_epi32(bits), spread);
  const __m256i bit = _mm256_set1_epi64x(0x8040201008040201);
  return _mm256_cmpeq_epi8(_mm256_and_si256(x, bit), bit);
}

TARGET_AVX2 static size_t sanitize_avx2(char *chunk, size_t nbytes,
                                        const char delimiter,
                                        const char quotechar,
                                        const char recordsep) {
  const __m256i quote = _mm256_set1_epi8(quotechar);
  const __m256i del = _mm256_set1_epi8(delimiter);
  const __m256i rec = _mm256_set1_epi8(recordsep);
  const __m256i us = _mm256_set1_epi8(FIELD_SEPARATOR_MASK);
  const __m256i rs = _mm256_set1_epi8(RECORD_SEPARATOR_MASK);
  uint64_t inside_carry = carry_from_state(), quotes = 0;
  const size_t done = whole_blocks(nbytes);
  for (size_t at = 0; at < done; at += BLOCK_SIZE) {
    __m256i *p = reinterpret_cast<__m256i *>(chunk + at);
    const __m256i v[2] = {_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1)};
    quotes =
        uint64_t{
            uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v[0], quote)))} |
        uint64_t{uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v[1], quote)))}
            << 32;
    const uint64_t inside = inside_bits(quotes, inside_carry);
    for (int i = 0; i < 2; i++) {
      const __m256i in = expand_avx2(inside >> (32 * i));
      __m256i out = _mm256_blendv_epi8(
          v[i], rs, _mm256_and_si256(in, _mm256_cmpeq_epi8(v[i], rec)));
      out = _mm256_blendv_epi8(
          out, us, _mm256_and_si256(in, _mm256_cmpeq_epi8(v[i], del)));
      _mm256_storeu_si256(p + i, out);
    }
  }
  if (done > 0)
    state_from_carry(inside_carry, quotes >> 63);
  return done;
}

TARGET_AVX2 static size_t restore_avx2(char *chunk, size_t nbytes,
                                       const char delimiter,
                                       const char quotechar,
                                       const char recordsep) {
  (void)quotechar;
  const __m256i us = _mm256_set1_epi8(FIELD_SEPARATOR_MASK);
  const __m256i rs = _mm256_set1_epi8(RECORD_SEPARATOR_MASK);
  const __m256i del = _mm256_set1_epi8(delimiter);
  const __m256i rec = _mm256_set1_epi8(recordsep);
  const size_t done = whole_blocks(nbytes);
  for (__m256i *p = reinterpret_cast<__m256i *>(chunk),
               *end = reinterpret_cast<__m256i *>(chunk + done);
       p < end; p++) {
    const __m256i v = _mm256_loadu_si256(p);
    const __m256i out = _mm256_blendv_epi8(v, rec, _mm256_cmpeq_epi8(v, rs));
    _mm256_storeu_si256(p,
                        _mm256_blendv_epi8(out, del, _mm256_cmpeq_epi8(v, us)));
  }
  return done;
}

#define TARGET_AVX512BW __attribute__((target("avx512bw")))

TARGET_AVX512BW static size_t sanitize_avx512bw(char *chunk, size_t nbytes,
                                                const char delimiter,
                                                const char quotechar,
                                                const char recordsep) {
  const __m512i quote = _mm512_set1_epi8(quotechar);
  const __m512i del = _mm512_set1_epi8(delimiter);
  const __m512i rec = _mm512_set1_epi8(recordsep);
  const __m512i us = _mm512_set1_epi8(FIELD_SEPARATOR_MASK);
  const __m512i rs = _mm512_set1_epi8(RECORD_SEPARATOR_MASK);
  uint64_t inside_carry = carry_from_state(), quotes = 0;
  const size_t done = whole_blocks(nbytes);
  for (size_t at = 0; at < done; at += BLOCK_SIZE) {
    char *p = chunk + at;
    const __m512i v = _mm512_loadu_si512(p);
    quotes = _mm512_cmpeq_epi8_mask(v, quote);
    const __mmask64 inside = inside_bits(quotes, inside_carry);
    const __m512i out = _mm512_mask_mov_epi8(
        v, _mm512_mask_cmpeq_epi8_mask(inside, v, rec), rs);
    _mm512_storeu_si512(
        p, _mm512_mask_mov_epi8(
               out, _mm512_mask_cmpeq_epi8_mask(inside, v, del), us));
  }
  if (done > 0)
    state_from_carry(inside_carry, quotes >> 63);
  return done;
}

TARGET_AVX512BW static size_t restore_avx512bw(char *chunk, size_t nbytes,
                                               const char delimiter,
                                               const char quotechar,
                                               const char recordsep) {
  (void)quotechar;
  const __m512i us = _mm512_set1_epi8(FIELD_SEPARATOR_MASK);
  const __m512i rs = _mm512_set1_epi8(RECORD_SEPARATOR_MASK);
  const __m512i del = _mm512_set1_epi8(delimiter);
  const __m512i rec = _mm512_set1_epi8(recordsep);
  const size_t done = whole_blocks(nbytes);
  for (char *p = chunk; p < chunk + done; p += BLOCK_SIZE) {
    const __m512i v = _mm512_loadu_si512(p);
    const __m512i out =
        _mm512_mask_blend_epi8(_mm512_cmpeq_epi8_mask(v, rs), v, rec);
    _mm512_storeu_si512(
        p, _mm512_mask_blend_epi8(_mm512_cmpeq_epi8_mask(v, us), out, del));
  }
  return done;
}

// Asked once, when the kernels are chosen.  The AVX kernels carry their
// instruction set in a target attribute, so the one binary runs everywhere.
static bool has_avx2(void) {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

static bool has_avx512bw(void) {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512bw");
}

#else
#define X86_64_ROW NOT_BUILT
#endif // __x86_64__

// ASIMD is part of every aarch64 processor; the kernels read vector lanes
// back as little-endian words.
#if defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#include <arm_neon.h>
#define NEON_ROW BUILT_HERE

// Each byte's own bit of a byte-sized weight, for lanes 0 to 15.
static inline uint8x16_t lane_bits_neon(void) {
  const uint8x16_t bits = {1, 2, 4, 8, 16, 32, 64, 128,
                           1, 2, 4, 8, 16, 32, 64, 128};
  return bits;
}

// The movemask NEON lacks: bit i for byte i of the 64 compared, each byte's
// weight summed with its neighbours' by three pairwise adds.
static inline uint64_t movemask_neon(const uint8x16_t m[4]) {
  const uint8x16_t bits = lane_bits_neon();
  const uint8x16_t low = vpaddq_u8(vandq_u8(m[0], bits), vandq_u8(m[1], bits));
  const uint8x16_t high = vpaddq_u8(vandq_u8(m[2], bits), vandq_u8(m[3], bits));
  const uint8x16_t sum = vpaddq_u8(low, high);
  return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(sum, sum)), 0);
}

static inline uint64_t quotes_neon(const uint8_t *p, uint8x16_t quote) {
  uint8x16_t q[4];
#pragma GCC unroll 4
  for (int i = 0; i < 4; i++)
    q[i] = vceqq_u8(vld1q_u8(p + 16 * i), quote);
  return movemask_neon(q);
}

static size_t sanitize_neon(char *chunk, size_t nbytes, const char delimiter,
                            const char quotechar, const char recordsep) {
  const uint8x16_t quote = vdupq_n_u8(quotechar);
  const uint8x16_t del = vdupq_n_u8(delimiter);
  const uint8x16_t rec = vdupq_n_u8(recordsep);
  // Selected bytes equal the separator, so XOR by these turns them to masks;
  // a record separator that is the delimiter is the delimiter's to mask.
  const uint8x16_t to_us = vdupq_n_u8(delimiter ^ FIELD_SEPARATOR_MASK);
  const uint8x16_t to_rs = vdupq_n_u8(
      recordsep == delimiter ? 0 : recordsep ^ RECORD_SEPARATOR_MASK);
  const uint8x16_t bits = lane_bits_neon();
  // Vector i takes bytes 2i and 2i + 1 of the inside bits, eight lanes each.
  const uint8x16_t spread[4] = {
      {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1},
      {2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3},
      {4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5},
      {6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7}};
  uint64_t inside_carry = carry_from_state(), quotes = 0;
  const size_t done = whole_blocks(nbytes);
  uint8_t *const start = reinterpret_cast<uint8_t *>(chunk);
  // The next block's quotes are found before this one is written, so that
  // the processor can do that while the prefix XOR works its way down; the
  // block is loaded again, as carrying its vectors over costs more.
  uint64_t next_quotes = done > 0 ? quotes_neon(start, quote) : 0;
  for (size_t at = 0; at < done; at += BLOCK_SIZE) {
    uint8_t *p = start + at;
    quotes = next_quotes;
    const uint8x16_t inside =
        vreinterpretq_u8_u64(vdupq_n_u64(inside_bits(quotes, inside_carry)));
    if (at + BLOCK_SIZE < done)
      next_quotes = quotes_neon(p + BLOCK_SIZE, quote);
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
      const uint8x16_t v = vld1q_u8(p + 16 * i);
      const uint8x16_t in = vtstq_u8(vqtbl1q_u8(inside, spread[i]), bits);
      const uint8x16_t to = vorrq_u8(vandq_u8(vceqq_u8(v, del), to_us),
                                     vandq_u8(vceqq_u8(v, rec), to_rs));
      vst1q_u8(p + 16 * i, veorq_u8(v, vandq_u8(in, to)));
    }
  }
  if (done > 0)
    state_from_carry(inside_carry, quotes >> 63);
  return done;
}

// A byte XOR RS is below 16 only from 0x10 to 0x1F, so one table lookup
// restores: the table gives the separators for RS and US and gives back
// every other byte of that range, and the bytes out of its range are kept.
static size_t restore_neon(char *chunk, size_t nbytes, const char delimiter,
                           const char quotechar, const char recordsep) {
  (void)quotechar;
  const uint8x16_t rs = vdupq_n_u8(RECORD_SEPARATOR_MASK);
  const uint8x16_t lanes = {0, 1, 2,  3,  4,  5,  6,  7,
                            8, 9, 10, 11, 12, 13, 14, 15};
  uint8x16_t table = veorq_u8(lanes, rs);
  table = vsetq_lane_u8(uint8_t(recordsep), table, 0);
  table = vsetq_lane_u8(uint8_t(delimiter), table, 1);
  const size_t done = whole_blocks(nbytes);
  for (uint8_t *p = reinterpret_cast<uint8_t *>(chunk), *end = p + done;
       p < end; p += BLOCK_SIZE) {
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
      const uint8x16_t v = vld1q_u8(p + 16 * i);
      vst1q_u8(p + 16 * i, vqtbx1q_u8(v, table, veorq_u8(v, rs)));
    }
  }
  return done;
}

#else
#define NEON_ROW NOT_BUILT
#endif // aarch64, little-endian

// ---------------------------------------------------------------------------
// Kernel table

static bool runs_everywhere(void) { return true; }

// Best first.  The last row, the translator alone, runs everywhere, so that
// a walk down the table always ends at a row this processor runs.
static const kernel_entry kernel_table[] = {
    X86_64_ROW("avx512bw", has_avx512bw, sanitize_avx512bw, restore_avx512bw),
    X86_64_ROW("avx2", has_avx2, sanitize_avx2, restore_avx2),
    X86_64_ROW("sse2", runs_everywhere, sanitize_sse2, restore_sse2),
    NEON_ROW("neon", runs_everywhere, sanitize_neon, restore_neon),
    {"scalar", runs_everywhere, sanitize_scalar, restore_scalar},
    {"reference", runs_everywhere, no_blocks, no_blocks},
};

constexpr size_t KERNEL_COUNT = sizeof kernel_table / sizeof kernel_table[0];

// SEPMASK_KERNEL rules out the rows above the one it names, as a user would
// to work around a processor or to compare kernels; unset or empty it rules
// out nothing.  Another family's level is above all that this build has, so
// it rules out nothing either.
static int kernel_cap(size_t *cap) {
  const char *value = getenv("SEPMASK_KERNEL");
  *cap = 0;
  if (value == nullptr || value[0] == '\0')
    return 0;
  for (size_t i = 0; i < KERNEL_COUNT; i++) {
    if (strcmp(value, kernel_table[i].name) == 0) {
      if (kernel_table[i].runs_here != nullptr)
        *cap = i;
      return 0;
    }
  }
  report_error("unknown SEPMASK_KERNEL value '%s'", value);
  return 1;
}

// The best kernels this processor runs, from the cap down: a level it lacks
// falls to the best below.  Chosen once, before any input is read, so the
// hot path never asks again.
static const kernel_entry *choose_kernels(size_t cap) {
  size_t i = cap;
  while (kernel_table[i].runs_here == nullptr || !kernel_table[i].runs_here())
    i++;
  return &kernel_table[i];
}

static const kernel_entry *kernels = &kernel_table[KERNEL_COUNT - 1];

// ---------------------------------------------------------------------------
// Stream copier

// Read, translated and written a chunk at a time, so that memory stays
// constant; a stream that trickles comes out a chunk at a time too.
constexpr size_t CHUNK_SIZE = 4096;

static int copy_file(FILE *in, const operation_mode op_mode, const char del,
                     const char quo, const char rec) {
  alignas(BLOCK_SIZE) char buffer[CHUNK_SIZE];
  translator trans;
  block_kernel kernel;
  size_t nbytes;
  int read_errno;

  switch (op_mode) {
  case RESTORE_MODE:
    trans = restore;
    kernel = kernels->restore;
    break;
  case SANITIZE_MODE:
    trans = sanitize;
    kernel = kernels->sanitize;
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
    char *p = buffer + kernel(buffer, nbytes, del, quo, rec);
    for (char *stopat = buffer + nbytes; p < stopat; p++)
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

// Inputs read through a large buffer so that a chunk is not a system call.
// One is enough: each input is closed before the next is opened.
static char input_buffer[128 * 1024];

// Failing to enlarge the buffer only costs speed, so it is not an error.
static void enlarge_buffer(FILE *in) {
  (void)setvbuf(in, input_buffer, _IOFBF, sizeof input_buffer);
}

// Whether standard output is an input's own file and would write where the
// reading has yet to go; each platform answers it its own way.
enum verdict { NOT_OUTPUT, OVERTAKES, CANNOT_TELL };

#ifndef _WIN32
// Whether descriptor fd and standard output are one open file description
// (`sepmask <>f >&0`), 1 if so, 0 if not, -1 if that cannot be told.  The
// offset belongs to the description, so moving fd's shows in stdout's; it
// is put back at once, and when it cannot be, the reading would start
// elsewhere, so that cannot be told either.  Unlike Linux's kcmp this works
// on every POSIX system.  Only asked of a regular file or a block device,
// where moving it disturbs nothing.
static int one_open_file(int fd) {
  const off_t at = lseek(fd, 0, SEEK_CUR);
  const off_t out_at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
  if (at == -1 || out_at == -1)
    return -1;
  if (out_at != at)
    return 0;
  if (lseek(fd, at + 1, SEEK_SET) == -1)
    return -1;
  const off_t moved = lseek(STDOUT_FILENO, 0, SEEK_CUR);
  if (lseek(fd, at, SEEK_SET) == -1 || moved == -1)
    return -1;
  return moved == at + 1;
}

// A block device's size is where seeking to its end lands (its st_size is
// 0), or -1 if that cannot be told; the offset is put back as in
// one_open_file.
static off_t size_by_seeking(int fd) {
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at == -1)
    return -1;
  const off_t end = lseek(fd, 0, SEEK_END);
  if (lseek(fd, at, SEEK_SET) == -1 || end == -1)
    return -1;
  return end;
}

// Where the bytes of a regular file or a block device are: a regular file's
// in its inode, a block device's in the device its node names (so that two
// nodes of one device are one file), from base to end there.  A regular
// file has no end, as it grows.
struct span {
  bool device; // then dev is the device's number and ino unused
  dev_t dev;
  ino_t ino;
  off_t base, end;
};

// A file's bytes by its own name, and for a loop device by the file (or
// device) behind it too, as the two hold one set of bytes; size is where
// its own bytes end now, -1 where that was not asked.
struct file_bytes {
  span own, behind;
  bool has_behind;
  off_t size;
};

#ifdef __linux__
#include <sys/ioctl.h>

// The kernel's loop device status, as <linux/loop.h> declares it; declared
// here as musl's headers come without the kernel's.  Its layout is the
// kernel's ABI, the same on every architecture.
struct loop_info64 {
  uint64_t lo_device, lo_inode, lo_rdevice, lo_offset, lo_sizelimit;
  uint32_t lo_number, lo_encrypt_type, lo_encrypt_key_size, lo_flags;
  uint8_t lo_file_name[64], lo_crypt_name[64], lo_encrypt_key[32];
  uint64_t lo_init[2];
};
static_assert(sizeof(loop_info64) == 232);
#define LOOP_GET_STATUS64 0x4C05

// The file behind a loop device of this size (-1: not asked), 1 if fd is
// one, 0 if it is no bound loop device, -1 if that cannot be told.  The
// kernel numbers the backing file's device as stat does, and gives a block
// device behind one its own number.  Unsized, the device's bytes reach its
// size limit, or as far as they may.
static int loop_backing(int fd, off_t size, span *behind) {
  loop_info64 info;
  if (ioctl(fd, LOOP_GET_STATUS64, &info) == -1)
    return errno == ENXIO || errno == ENOTTY || errno == EINVAL ? 0 : -1;
  const off_t base = off_t(info.lo_offset);
  off_t end = INT64_MAX;
  if (size != -1)
    end = base + size;
  else if (info.lo_sizelimit != 0)
    end = base + off_t(info.lo_sizelimit);
  if (info.lo_rdevice != 0)
    *behind = {true, dev_t(info.lo_rdevice), 0, base, end};
  else
    *behind = {false, dev_t(info.lo_device), ino_t(info.lo_inode), base, end};
  return 1;
}
#else
// Other systems' loop devices (vnd, md, lofi) are not asked after.
static int loop_backing(int, off_t, span *) { return 0; }
#endif

// 0, or -1 if what fd's file holds cannot be told.  A device is sized only
// when asked: standard output is not, as seeking it to its end could leave
// it there.
static int describe(int fd, const struct stat *st, bool sized,
                    file_bytes *bytes) {
  off_t size = -1;
  int loop;
  if (S_ISREG(st->st_mode)) {
    *bytes = {
        {false, st->st_dev, st->st_ino, 0, INT64_MAX}, {}, false, st->st_size};
    return 0;
  }
  if (sized && (size = size_by_seeking(fd)) == -1)
    return -1;
  if ((loop = loop_backing(fd, size, &bytes->behind)) == -1)
    return -1;
  bytes->own = {true, st->st_rdev, 0, 0, size != -1 ? size : INT64_MAX};
  bytes->has_behind = loop == 1;
  bytes->size = size;
  return 0;
}

static bool overlap(const span *a, const span *b) {
  return a->device == b->device && a->dev == b->dev &&
         (a->device || a->ino == b->ino) && a->base < b->end &&
         b->base < a->end;
}

// Whether a and b share bytes, by any name of each; if so, where each one's
// first byte is in the file they share.
static bool same_file(const file_bytes *a, const file_bytes *b, off_t *a_base,
                      off_t *b_base) {
  const span *as[] = {&a->own, a->has_behind ? &a->behind : nullptr};
  const span *bs[] = {&b->own, b->has_behind ? &b->behind : nullptr};
  for (const span *x : as)
    for (const span *y : bs)
      if (x != nullptr && y != nullptr && overlap(x, y)) {
        *a_base = x->base;
        *b_base = y->base;
        return true;
      }
  return false;
}

// Whether fstat failed on fd because it is closed: standard input or
// output, which no output overtakes, as reading or writing it fails on its
// own.  fcntl has to say so too, so that an EBADF from fstat alone never
// lets an open one through.
static bool closed(int fd) {
  return errno == EBADF && fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

static bool holds_bytes(const struct stat *st) {
  return S_ISREG(st->st_mode) || S_ISBLK(st->st_mode);
}

static verdict output_overtakes(FILE *in) {
  const int fd = fileno(in);
  struct stat in_stat, out_stat;
  file_bytes input, output;
  off_t in_base, out_base, at, out_at;
  int flags, shared;

  // With standard output closed, an input opened takes descriptor 1 and is
  // not the output: writing fails there as it would on a closed one.
  if (fd == STDOUT_FILENO)
    return NOT_OUTPUT;
  if (fstat(fd, &in_stat) != 0)
    return closed(fd) ? NOT_OUTPUT : CANNOT_TELL;
  if (!holds_bytes(&in_stat))
    return NOT_OUTPUT;
  if (fstat(STDOUT_FILENO, &out_stat) != 0)
    return closed(STDOUT_FILENO) ? NOT_OUTPUT : CANNOT_TELL;
  if (!holds_bytes(&out_stat))
    return NOT_OUTPUT;
  if (describe(fd, &in_stat, true, &input) != 0 ||
      describe(STDOUT_FILENO, &out_stat, false, &output) != 0)
    return CANNOT_TELL;
  if (!same_file(&input, &output, &in_base, &out_base))
    return NOT_OUTPUT;
  if ((at = ftello(in)) == -1)
    return CANNOT_TELL;
  if (at >= input.size)
    return NOT_OUTPUT;
  // A block device takes no O_APPEND: there `>>` writes where it stands.
  if (S_ISREG(out_stat.st_mode)) {
    if ((flags = fcntl(STDOUT_FILENO, F_GETFL)) == -1)
      return CANNOT_TELL;
    if (flags & O_APPEND)
      return OVERTAKES;
  }
  // ftello counts what is still in stdout's buffer, earlier inputs' bytes
  // among them, which lseek would not.
  if ((out_at = ftello(stdout)) == -1)
    return CANNOT_TELL;
  if (out_base + out_at > in_base + at)
    return OVERTAKES;
  if ((shared = one_open_file(fd)) == -1)
    return CANNOT_TELL;
  return shared ? OVERTAKES : NOT_OUTPUT;
}
#else
// A disk file as Windows tells it apart: its volume's serial number and its
// 64-bit index there.  For a handle wine made from a POSIX parent's
// descriptor it gives no volume, or a serial of 0 (wine 10), and 0 for
// every file on a tmpfs; a serial of 0 is taken for none, and the index
// alone then decides, so two files of one index on two file systems are
// taken for one: refused, which is safe.  Nothing that writing changes, such
// as the size, may tell two apart, or a file another process appends to
// would pass for two.
struct windows_file {
  DWORD volume; // 0: not known
  ULONGLONG index;
};

static bool describe_file(HANDLE handle, windows_file *file) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_ID_INFO id;
  if (GetFileInformationByHandle(handle, &info)) {
    *file = {info.dwVolumeSerialNumber,
             ULONGLONG(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
    return true;
  }
  if (!GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id))
    return false;
  // The index is the low half of the 128-bit file ID.
  *file = {0, 0};
  memcpy(&file->index, id.FileId.Identifier, sizeof file->index);
  return true;
}

// No Windows shell opens standard output for reading and writing (`1<>f`),
// so there is no in-place form to keep; and whether an output appends or
// where it stands is not told alike by every parent and every wine.  So
// the same file with bytes left to read is refused, whatever its position,
// access or parent.  The size is asked once, of the input, after its
// position: a file that grows meanwhile only has more left.  A disk file
// whose identity, position or size cannot be had cannot be told.
static verdict output_overtakes(FILE *in) {
  const HANDLE in_handle = HANDLE(_get_osfhandle(_fileno(in)));
  const HANDLE out_handle = HANDLE(_get_osfhandle(_fileno(stdout)));
  windows_file input, output;
  LARGE_INTEGER size;
  // Pipes, the console and NUL are no input's file, and a closed standard
  // output has no handle at all.
  if (GetFileType(in_handle) != FILE_TYPE_DISK ||
      GetFileType(out_handle) != FILE_TYPE_DISK)
    return NOT_OUTPUT;
  if (!describe_file(in_handle, &input) ||
      !describe_file(out_handle, &output)) {
    errno = EIO; // Windows's own error codes are no errno values
    return CANNOT_TELL;
  }
  if (input.index != output.index || (input.volume != 0 && output.volume != 0 &&
                                      input.volume != output.volume))
    return NOT_OUTPUT;
  const __int64 at = _ftelli64(in);
  if (at == -1)
    return CANNOT_TELL;
  if (!GetFileSizeEx(in_handle, &size)) {
    errno = EIO;
    return CANNOT_TELL;
  }
  return at < size.QuadPart ? OVERTAKES : NOT_OUTPUT;
}
#endif

// `sepmask f >> f` would read back what it has just written, until the disk
// is full.  Refused, as cat does, when standard output is the same regular
// file (or block device, or a loop device on it) and writes somewhere the
// reading has not yet passed: at the end (appending), past where the input
// stands, or wherever the reading goes when the two are one open file, as
// each read moves the write position too.  Output that trails the input is
// kept, so `sepmask f 1<>f` rewrites f in place (Windows, which has no such
// form, refuses it); so is an input with nothing left to read, which cannot run
// on (`sepmask empty >> empty`).  A check that fails cannot tell, and refuses.
static int check_not_output(FILE *in, const char *name) {
  const int saved_errno = errno; // no trace of the checks in a later report
  switch (output_overtakes(in)) {
  case NOT_OUTPUT:
    errno = saved_errno;
    return 0;
  case OVERTAKES:
    errno = 0; // nothing failed
    report_error("%s: input file is output file", name);
    return 1;
  case CANNOT_TELL:
    report_error("%s: failed to check against stdout", name);
    return 1;
  }
  return 1;
}

// The build gives the version as a bare number, from VERSION.
#ifndef SEPMASK_VERSION
#error "SEPMASK_VERSION is not set: build with make, which reads VERSION"
#endif
#define TEXT_OF(x) #x
#define VERSION_TEXT(x) TEXT_OF(x)

static int usage(FILE *out, const char *progname) {
  return fprintf(out,
                 "Usage: %s [OPTION] [files]\n"
                 "\tfiles are zero or more filenames. If none given, read from "
                 "standard input\n"
                 "\t-u\tdefault false\trestore mode. replace nonprinting "
                 "characters with original characters\n"
                 "\t-d\tdefault ,\tfield separator character\n"
                 "\t-t\tdefault false\tuse tab as the field separator "
                 "character\n"
                 "\t-q\tdefault \"\tfield quoting character\n"
                 "\t-r\tdefault \\n\trecord separator character\n",
                 progname);
}

enum long_option { NO_LONG_OPTION, ASK_HELP, ASK_VERSION };

// --help and --version, where getopt would take an option: getopt itself
// knows only letters and would call them invalid.  The arguments are walked
// as getopt walks them, so that an option's operand (`-d --help`), an
// argument after `--` and, where getopt does not permute, one after the
// first operand stay what they were.  At the first argument getopt will
// reject the walk stops, so that a bad option is reported as before.
static long_option find_long_option(int argc, char *argv[]) {
#ifdef __GLIBC__
  // glibc permutes unless POSIXLY_CORRECT is set; musl and mingw never do.
  const bool permutes = getenv("POSIXLY_CORRECT") == nullptr;
#else
  const bool permutes = false;
#endif
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (strcmp(arg, "--help") == 0)
      return ASK_HELP;
    if (strcmp(arg, "--version") == 0)
      return ASK_VERSION;
    if (strcmp(arg, "--") == 0)
      break;
    if (arg[0] != '-' || arg[1] == '\0') { // an operand
      if (permutes)
        continue;
      break;
    }
    for (const char *letter = arg + 1; *letter != '\0'; letter++) {
      if (strchr("dqr", *letter) != nullptr) {
        if (letter[1] == '\0')
          i++; // the operand is the next argument
        break;
      }
      if (strchr("ust", *letter) == nullptr)
        return NO_LONG_OPTION;
    }
  }
  return NO_LONG_OPTION;
}

// The usage text is the summary; the line after it names what it leaves out.
// The answer is flushed here, so that a failure is reported the same
// whether the C library wrote a line already (musl does, at the first
// newline) or holds it all for the flush.
static int answer_long_option(long_option asked, const char *progname) {
  int written;
  if (asked == ASK_VERSION)
    written = fputs("sepmask " VERSION_TEXT(SEPMASK_VERSION) "\n", stdout);
  else if ((written = usage(stdout, progname)) >= 0)
    written = fputs("\t-s\tdefault true\tsanitize mode, undone by -u. "
                    "More in man sepmask\n",
                    stdout);
  if (written < 0 || fflush(stdout) != 0) {
    report_error("failed to write to stdout");
    return 1;
  }
  return 0;
}

int main(int argc, char *argv[]) {
  char del = ',';
  char quo = '"';
  char rec = '\n';
  operation_mode op_mode = SANITIZE_MODE;
  size_t cap;
  FILE *input = nullptr;
  int opt;

#ifdef _WIN32
  (void)_setmode(_fileno(stdin), _O_BINARY);
  (void)_setmode(_fileno(stdout), _O_BINARY);
#endif

  const long_option asked = find_long_option(argc, argv);
  if (asked != NO_LONG_OPTION) {
    if (answer_long_option(asked, argv[0]) != 0)
      goto error;
    goto finish;
  }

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
      usage(stderr, argv[0]);
      goto error;
    }
  }

  if (kernel_cap(&cap) != 0)
    goto error;
  kernels = choose_kernels(cap);

  if (optind >= argc) {
    enlarge_buffer(stdin);
    if (check_not_output(stdin, "stdin") != 0)
      goto error;
    if (copy_file(stdin, op_mode, del, quo, rec) != 0) {
      report_error("failed to copy from stdin");
      goto error;
    }
  } else {
    for (int i = optind; i < argc; i++) {
      input = fopen(argv[i], READ_MODE);
      if (input == nullptr) {
        report_error("failed to open file %s", argv[i]);
        goto error;
      }
      enlarge_buffer(input);
      if (check_not_output(input, argv[i]) != 0)
        goto error;
      if (copy_file(input, op_mode, del, quo, rec) != 0) {
        report_error("failed to copy from file %s", argv[i]);
        goto error;
      }
      // A stream whose fclose failed is gone all the same, so the way out
      // must not close it again.
      const int close_status = fclose(input);
      input = nullptr;
      if (close_status != 0) {
        report_error("failed to close file %s", argv[i]);
        goto error;
      }
    }
  }

  // Output still buffered here would otherwise be written by exit(), where a
  // failure cannot change the status.
finish:
  if (fflush(stdout) != 0) {
    report_error("failed to flush stdout");
    goto error;
  }
  // Some file systems (NFS, for one) report a write they could not commit
  // only at close.  As gnulib's close_stream has it, a descriptor that was
  // never open (`sepmask </dev/null >&-`) is no error when nothing was
  // written to it; output written to one would have failed before, so EBADF
  // here means none was.
  if (fclose(stdout) != 0 && errno != EBADF) {
    report_error("failed to close stdout");
    goto stdout_closed;
  }
  return EXIT_SUCCESS;

error:
  if (input != nullptr)
    fclose(input);
  // Output still buffered would be written by exit(), where a failure goes
  // unheard.  A stream in error has had its failure reported already.
  if (!ferror(stdout) && fflush(stdout) != 0)
    report_error("failed to flush stdout");
stdout_closed: // nothing is left to flush
  return EXIT_FAILURE;
}
