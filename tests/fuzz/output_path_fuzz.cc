// The output path against the model of its rules (tests/unit/
// output_path_model.h), the input deciding every choice of the run: what the
// child writes and in what writes, each read of the pump, when the FIFO's
// reader takes output, and when the output file is opened anew.
#include "tests/unit/output_path_model.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Past this much of the child's output a run ends: each input stays quick.
constexpr size_t MOST_BYTES = 2 << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t at = 0;
    output_model::choices pick = {
        [&](uint32_t n) -> uint32_t {
            if (n <= 1)
                return 0;
            uint32_t value = 0;
            // As many bytes as n needs.
            for (uint32_t span = 1; span < n && span != 0; span <<= 8)
                value = value << 8 | (at < size ? data[at++] : 0);
            return value % n;
        },
        [&] { return at >= size; },
    };
    output_model::run run(&pick);
    std::string error = run.go(MOST_BYTES);
    if (!error.empty()) {
        fprintf(stderr, "output_path_fuzz: %s\n", error.c_str());
        abort();
    }
    return 0;
}
