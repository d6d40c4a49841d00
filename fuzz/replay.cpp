// A main for the fuzz target without libFuzzer, which is clang's alone: each
// file named is one input, run whole, as `make fuzz-replay` runs the corpus.
// `make coverage` links it into a gcc build of the target.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char *argv[]) {
  for (int i = 1; i < argc; i++) {
    FILE *f = fopen(argv[i], "rb");
    long size = -1;
    if (f != nullptr && fseek(f, 0, SEEK_END) == 0)
      size = ftell(f);
    // A byte more than the input, so that an empty one needs no case.
    uint8_t *data =
        size >= 0 ? static_cast<uint8_t *>(malloc(size_t(size) + 1)) : nullptr;
    if (data == nullptr || fseek(f, 0, SEEK_SET) != 0 ||
        fread(data, 1, size_t(size), f) != size_t(size)) {
      fprintf(stderr, "replay: cannot read %s\n", argv[i]);
      return 1;
    }
    fclose(f);
    LLVMFuzzerTestOneInput(data, size_t(size));
    free(data);
  }
  printf("replay: %d inputs passed\n", argc - 1);
  return 0;
}
