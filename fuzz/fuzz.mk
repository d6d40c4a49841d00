# Fuzzing rules, included by the top-level Makefile.

# Fuzzing the copier with libFuzzer (clang): `make fuzz` for FUZZ_SECONDS
# (default 60), `make fuzz-replay` to run the committed corpus once, and
# `make fuzz-merge` to fold new inputs into a minimised corpus to commit.
# New inputs go to fuzz/work and failing ones to fuzz/artifacts, both
# ignored by git and removed by `make clean`: merge first what is worth
# keeping.
FUZZ_CXX      ?= clang++
FUZZ_CXXFLAGS ?= -g -O1
FUZZ_SECONDS  ?= 60
# libFuzzer's runtime, beside the compiler's builtins for its target.
FUZZ_RUNTIME   = $(subst builtins,fuzzer,$(shell $(FUZZ_CXX) \
                 -print-libgcc-file-name -rtlib=compiler-rt 2>/dev/null))
# Large enough for pieces of several 4096-byte chunks.
FUZZ_MAX_LEN  ?= 65536
FUZZ_CORPUS    = fuzz/corpus
FUZZ_WORK      = fuzz/work
FUZZ_ARTIFACTS = fuzz/artifacts
REQUIRED_FUZZFLAGS = -std=c++20 -Wall -Wextra -Werror -fno-exceptions \
    -fno-rtti -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
FUZZ_RUN_FLAGS = -max_len=$(FUZZ_MAX_LEN) -timeout=10 \
    -artifact_prefix=$(FUZZ_ARTIFACTS)/

.PHONY: fuzz fuzz-replay fuzz-merge

fuzz/fuzz-copier: fuzz/fuzz_copier.cpp sepmask.cpp
	$(FUZZ_CXX) $(CPPFLAGS) $(REQUIRED_FUZZFLAGS) $(FUZZ_CXXFLAGS) \
	    $(LDFLAGS) -o $@ fuzz/fuzz_copier.cpp

# libFuzzer writes new inputs into the first directory it is given.
fuzz: fuzz/fuzz-copier
	@mkdir -p $(FUZZ_WORK) $(FUZZ_ARTIFACTS)
	@fuzz/fuzz-copier $(FUZZ_RUN_FLAGS) -max_total_time=$(FUZZ_SECONDS) \
	    -print_final_stats=1 $(FUZZ_WORK) $(FUZZ_CORPUS) || { \
	    echo "make fuzz: failure; failing inputs are in $(FUZZ_ARTIFACTS)/," \
	        "replay one with: fuzz/fuzz-copier FILE" >&2; exit 1; }

# Each file whole, as its own run: nothing is fuzzed or cut to max_len.  On
# a failure, the report of the failing input alone is shown.
fuzz-replay: fuzz/fuzz-copier
	@set -- $(FUZZ_CORPUS)/*; [ -f "$$1" ] || { \
	    echo "fuzz-replay: $(FUZZ_CORPUS) is empty" >&2; exit 1; }; \
	mkdir -p $(FUZZ_ARTIFACTS); \
	if fuzz/fuzz-copier "$$@" > $(FUZZ_ARTIFACTS)/replay.log 2>&1; then \
	    echo "fuzz-replay: $$# inputs of $(FUZZ_CORPUS) passed"; \
	else \
	    awk '/^Running: /{r = ""} {r = r $$0 "\n"} END {printf "%s", r}' \
	        $(FUZZ_ARTIFACTS)/replay.log >&2; \
	    echo "fuzz-replay: failed; full log in $(FUZZ_ARTIFACTS)/replay.log" >&2; \
	    exit 1; \
	fi

# The corpus is replaced only once the merge has succeeded.
fuzz-merge: fuzz/fuzz-copier
	@mkdir -p $(FUZZ_WORK)
	rm -rf $(FUZZ_CORPUS).new && mkdir $(FUZZ_CORPUS).new
	fuzz/fuzz-copier -merge=1 $(FUZZ_RUN_FLAGS) $(FUZZ_CORPUS).new \
	    $(FUZZ_CORPUS) $(FUZZ_WORK)
	rm -rf $(FUZZ_CORPUS) && mv $(FUZZ_CORPUS).new $(FUZZ_CORPUS)
	@echo "fuzz-merge: $(FUZZ_CORPUS) now holds $$(ls $(FUZZ_CORPUS) | wc -l) inputs"

.PHONY: clean-fuzz
clean-fuzz:
	rm -f fuzz/fuzz-copier
	rm -rf $(FUZZ_WORK) $(FUZZ_ARTIFACTS) $(FUZZ_CORPUS).new
