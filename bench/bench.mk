# Benchmark rules, included by the top-level Makefile.

# Benchmark: `make bench`, or `make bench BENCH_SIZE=64M` for a quick run.
# hyperfine and GNU time are only needed here, so `deps` leaves them out.
BENCH_DIR    ?= bench/data
BENCH_SIZE   ?= 1G
BENCH_RUNS   ?= 10
BENCH_WARMUP ?= 2
CFLAGS       ?= -O2 -g
# The floor reads through a buffer of the size sepmask's own, taken from the
# source so that the two cannot drift apart.
INPUT_BUFFER_SIZE := $(shell sed -n 's/^static char input_buffer\[\(.*\)\];/(\1)/p' sepmask.cpp)

BENCH_DEPS = hyperfine:/usr/bin/hyperfine time:/usr/bin/time \
             python3:/usr/bin/python3
BENCH_FILES = input.csv input.sanitized small.csv small.sanitized \
              medium.csv medium.sanitized hyperfine.json rows.tsv time.out

.PHONY: bench bench-deps

bench: bench-deps sepmask bench/copy-floor bench/gen-csv
	BENCH_DIR='$(BENCH_DIR)' BENCH_SIZE='$(BENCH_SIZE)' \
	    BENCH_RUNS='$(BENCH_RUNS)' BENCH_WARMUP='$(BENCH_WARMUP)' \
	    PYTHON='$(PYTHON)' bench/run.sh

bench/copy-floor: bench/copy-floor.c sepmask.cpp
	$(CC) $(CPPFLAGS) -std=c11 -Wall -Wextra \
	    -DINPUT_BUFFER_SIZE='$(INPUT_BUFFER_SIZE)' $(CFLAGS) $(LDFLAGS) \
	    -o $@ bench/copy-floor.c

bench/gen-csv: bench/gen-csv.c
	$(CC) $(CPPFLAGS) -std=c11 -Wall -Wextra $(CFLAGS) $(LDFLAGS) \
	    -o $@ bench/gen-csv.c

bench-deps:
	@ci/install-missing.sh bench $(BENCH_DEPS)

# The long-stream check: `make bench-long`, or `make bench-long
# BENCH_LONG_SIZE=1G` for a shorter one. It is not part of `make check`.
BENCH_LONG_SIZE ?= 10G

.PHONY: bench-long

bench-long: bench-deps sepmask bench/gen-csv
	BENCH_LONG_SIZE='$(BENCH_LONG_SIZE)' PYTHON='$(PYTHON)' bench/long.sh

# `make bench-mca`: llvm-mca's static estimate of the aarch64 kernels'
# cycles per block, from the cross compiler's code.  llvm 19 is the first
# Debian has with a model of the Neoverse N1 of its own.
MCA_CPUS = neoverse-n1 cortex-a72
MCA_DEPS = g++-aarch64-linux-gnu:/usr/bin/aarch64-linux-gnu-g++ \
           llvm-19:/usr/bin/llvm-mca-19 python3:/usr/bin/python3

.PHONY: bench-mca

bench-mca:
	$(call install-missing,$(MCA_DEPS),bench-mca)
	$(PYTHON) bench/mca.py aarch64-linux-gnu-g++ \
	    '$(REQUIRED_CXXFLAGS) $(CXXFLAGS)' $(MCA_CPUS)

.PHONY: clean-bench
clean-bench:
	rm -f bench/copy-floor bench/gen-csv $(BENCH_FILES:%=$(BENCH_DIR)/%) \
	    $(BENCH_DIR)/*.tmp
	rmdir $(BENCH_DIR) 2>/dev/null || true
