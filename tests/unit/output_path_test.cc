// The output path against the model of its rules (output_path_model.h), on
// runs of seeded random choices; tests/fuzz/output_path_fuzz.cc makes the
// same runs from the fuzzer's.
#include "tests/unit/output_path_model.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(OutputPath, KeepsTheRulesOfRandomRuns)
{
    for (uint32_t seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        int turns = 0;
        output_model::choices pick = {
            [&](uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(random() % n); },
            [&] { return ++turns > 300; },
        };
        output_model::run run(&pick);
        EXPECT_EQ(run.go(6u << 20), "");
    }
}

} // namespace
