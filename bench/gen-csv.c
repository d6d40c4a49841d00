// gen-csv SIZE [SEED]: a reproducible CSV of exactly SIZE bytes on stdout.
//
// A header, then rows of eight fields: about a third have quoted fields that
// hold commas, doubled quotes and line breaks, the rest are plain numbers,
// words and dates.  Some MiB of rows are made once and written again and
// again, so a GiB costs little more than writing it, while the pattern still
// repeats far too rarely for a branch predictor to learn it.

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define BLOCK_SIZE (8u << 20)
#define MAX_ROW 1024 // far above the longest row made below
#define MAX_ROWS (BLOCK_SIZE / 32)

static const char HEADER[] = "id,date,customer,city,amount,qty,status,note\n";

static const char *const first_names[] = {
    "Anna",  "Ben",   "Chloe", "David", "Emma", "Farid", "Grace", "Hiro",
    "Ines",  "Jonas", "Kavya", "Liam",  "Mei",  "Noah",  "Olga",  "Pablo",
    "Quinn", "Rosa",  "Sven",  "Tara",  "Umar", "Vera",  "Wei",   "Yara"};
static const char *const last_names[] = {
    "Smith",  "Garcia", "Nguyen", "Müller", "Rossi", "Kowalski", "Tanaka",
    "Okafor", "Dubois", "Silva",  "Jensen", "Novak", "Haddad",   "Ivanova",
    "Brown",  "Larsen", "Moreau", "Cohen",  "Patel", "O'Neill"};
static const char *const cities[] = {
    "Portland", "Austin", "Lyon",    "Osaka",  "Porto",  "Gdansk",
    "Leeds",    "Tucson", "Bergen",  "Lagos",  "Quebec", "Turin",
    "Dayton",   "Malmo",  "Cordoba", "Denver", "Hobart", "Graz"};
static const char *const regions[] = {"OR", "TX", "FR", "JP", "PT", "PL",
                                      "UK", "AZ", "NO", "NG", "QC", "IT"};
static const char *const statuses[] = {"shipped",   "pending",   "returned",
                                       "delivered", "cancelled", "on-hold"};
static const char *const words[] = {
    "box",     "arrived", "late", "damaged",  "customer", "asked",     "for",
    "a",       "refund",  "the",  "courier",  "left",     "it",        "at",
    "door",    "size",    "too",  "small",    "replaced", "with",      "blue",
    "one",     "invoice", "sent", "again",    "call",     "back",      "after",
    "noon",    "gift",    "wrap", "please",   "no",       "signature", "needed",
    "fragile", "handle",  "care", "discount", "applied",  "twice",     "order",
    "split",   "into",    "two",  "parcels",  "missing",  "item"};

#define COUNT(a) (sizeof(a) / sizeof(a)[0])

// splitmix64: tiny, and the same sequence on every platform.
static uint64_t rng_state;

static uint64_t next_random(void) {
  uint64_t z = (rng_state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

static unsigned below(unsigned n) { return (unsigned)(next_random() % n); }

#define PICK(a) ((a)[below(COUNT(a))])

static char block[BLOCK_SIZE + MAX_ROW];
static size_t block_len;
static uint32_t row_ends[MAX_ROWS];
static size_t row_count;

static void put(const char *s) {
  size_t n = strlen(s);
  memcpy(block + block_len, s, n);
  block_len += n;
}

static void put_char(char c) { block[block_len++] = c; }

static void put_number(const char *format, unsigned a, unsigned b, unsigned c) {
  block_len += (size_t)snprintf(block + block_len, MAX_ROW, format, a, b, c);
}

// Free text; inside quotes it may carry everything that needs them.
static void put_note(int quoted) {
  unsigned n = (quoted ? 3 : 0) + below(quoted ? 10 : 6);
  int newlines = quoted && below(5) < 2 ? 1 + (int)below(2) : 0;
  int quote_at = quoted && below(3) == 0 ? (int)below(n) : -1;

  if (quoted)
    put_char('"');
  for (unsigned i = 0; i < n; i++) {
    if (i > 0) {
      if (newlines > 0 && below(n) < 2) {
        put(below(2) ? ".\n" : "\n");
        newlines--;
      } else if (quoted && below(5) == 0) {
        put(", ");
      } else {
        put_char(' ');
      }
    }
    if ((int)i == quote_at) {
      put("\"\"");
      put(PICK(words));
      put("\"\"");
    } else {
      put(PICK(words));
    }
  }
  if (quoted)
    put_char('"');
}

static void put_row(unsigned id) {
  int quoted = below(3) == 0;

  put_number("%u,%04u-%02u-", id, 2015 + below(10), 1 + below(12));
  put_number("%02u,", 1 + below(28), 0, 0);
  if (quoted) {
    put_char('"');
    put(PICK(last_names));
    put(", ");
    put(PICK(first_names));
    put_char('"');
  } else {
    put(PICK(first_names));
    put_char(' ');
    put(PICK(last_names));
  }
  put_char(',');
  if (quoted && below(2)) {
    put_char('"');
    put(PICK(cities));
    put(", ");
    put(PICK(regions));
    put_char('"');
  } else {
    put(PICK(cities));
  }
  put_number(",%u.%02u,%u,", below(5000), below(100), 1 + below(20));
  put(PICK(statuses));
  put_char(',');
  if (quoted && below(20) == 0)
    put("\"\""); // an empty quoted field
  else
    put_note(quoted);
  put_char('\n');
}

static int write_all(const char *p, size_t n) {
  return n == 0 || fwrite(p, 1, n, stdout) == n;
}

int main(int argc, char **argv) {
  char *end;
  unsigned long long size;

  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s SIZE [SEED]\n", argv[0]);
    return 2;
  }
  errno = 0;
  size = strtoull(argv[1], &end, 10);
  if (errno != 0 || *end != '\0' || end == argv[1]) {
    fprintf(stderr, "%s: bad size: %s\n", argv[0], argv[1]);
    return 2;
  }
  rng_state = argc == 3 ? strtoull(argv[2], NULL, 10) : 20240229;

  for (unsigned id = 1; block_len < BLOCK_SIZE && row_count < MAX_ROWS; id++) {
    put_row(id);
    row_ends[row_count++] = (uint32_t)block_len;
  }

  // Whole blocks, then the whole rows that still fit, then one filler row so
  // that the size is exact and the file still ends on a record boundary.
  size_t remaining = (size_t)size;
  size_t n = remaining < sizeof HEADER - 1 ? 0 : sizeof HEADER - 1;
  int ok = write_all(HEADER, n);
  remaining -= n;
  for (; ok && remaining >= block_len; remaining -= block_len)
    ok = write_all(block, block_len);
  n = 0;
  for (size_t i = 0; i < row_count && row_ends[i] <= remaining; i++)
    n = row_ends[i];
  ok = ok && write_all(block, n);
  remaining -= n;
  if (remaining > 0) {
    memset(block, '0', remaining - 1);
    block[remaining - 1] = '\n';
    ok = ok && write_all(block, remaining);
  }
  if (!ok || fflush(stdout) != 0) {
    perror("gen-csv: write");
    return 1;
  }
  return 0;
}
