/*
 * Checks through /proc/self/smaps what a trim does to the resident memory of the running program's
 * code and stack. The tests measure, call the trim or the rest, and measure again, with one parser
 * behind both figures. The stack tests write to a known depth below their own frame, so that a
 * drop has something to show. Measuring runs code and uses stack too, so the limits leave room for
 * pages that come back.
 */
#include "host/resident.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

struct mappings {
    long rss_kib = 0;
    int count = 0;
};

std::string own_path()
{
    // readlink writes no terminating NUL, so the length it returns bounds the string; a failure
    // gives an empty one.
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The resident KiB and the number of the mappings that `wanted` picks from
// /proc/self/smaps by their permissions and name.
template <typename Pick> mappings resident(Pick wanted)
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool in = false;
    mappings found;
    while (std::getline(smaps, line)) {
        std::istringstream fields(line);
        std::string first, perms, offset, dev, inode, name;
        fields >> first;
        // A mapping's header starts with an address range such as 5500-5600, a detail line with a
        // name and a colon. The header sets `in` for the details up to the next header.
        if (first.find('-') != std::string::npos && first.back() != ':') {
            fields >> perms >> offset >> dev >> inode >> name;
            in = wanted(perms, name);
            found.count += in;
        } else if (in && first == "Rss:") {
            long kib = 0;
            fields >> kib;
            found.rss_kib += kib;
        }
    }
    return found;
}

mappings program_read_only()
{
    std::string self = own_path();
    return resident([&](const std::string &perms, const std::string &name) {
        return name == self && perms.find('w') == std::string::npos;
    });
}

long stack_kib()
{
    return resident([](const std::string &, const std::string &name) { return name == "[stack]"; }).rss_kib;
}

constexpr size_t DEEP_BYTES = 192 * 1024;

// Leaves DEEP_BYTES of stack below its caller touched.
[[gnu::noinline]] void touch_stack_below()
{
    volatile char deep[DEEP_BYTES];
    // A step of 512 bytes is shorter than a page, so no page of the array is skipped.
    for (size_t i = 0; i < DEEP_BYTES; i += 512)
        deep[i] = static_cast<char>(i);
    asm volatile("" ::"r"(deep) : "memory");
}

TEST(Resident, TrimGivesBackTheProgramsCodeAndFaultsItBackAPageAtATime)
{
    mappings before = program_read_only();
    ASSERT_GT(before.rss_kib, 64) << "the test program's code is resident";
    resident_trim();
    mappings after = program_read_only();
    // What runs after the trim (this test, the smaps read) comes back, one
    // page a mapping, not the 64 KiB around each fault.
    EXPECT_LT(after.rss_kib, before.rss_kib / 2) << "before " << before.rss_kib << " KiB";
    EXPECT_GT(after.count, before.count) << "each page a mapping of its own";
    // Code given back still runs, from the file.
    std::string again = own_path();
    EXPECT_FALSE(again.empty());
}

TEST(Resident, TrimGivesBackTheStackBelowTheCallerAndKeepsTheCallersFrame)
{
    char mine[4096];
    memset(mine, 'k', sizeof(mine));
    touch_stack_below();
    long deep = stack_kib();
    resident_trim();
    long trimmed = stack_kib();
    // At least 96 of the 192 KiB must go.
    EXPECT_GE(deep - trimmed, static_cast<long>(DEEP_BYTES / 1024) / 2) << deep << " KiB, then " << trimmed;
    for (char c : mine)
        ASSERT_EQ(c, 'k');
}

TEST(Resident, RestTrimsWhenAskedOrOnceTheIntervalIsOver)
{
    resident_trim_soon();
    resident_rest();

    touch_stack_below();
    // The baseline for both checks below: the first rest should leave these pages, the second give
    // them back.
    long deep = stack_kib();
    resident_rest();
    EXPECT_GE(stack_kib(), deep - 8) << "a rest right after a trim keeps what it has";

    resident_trim_soon();
    resident_rest();
    EXPECT_LT(stack_kib(), deep - static_cast<long>(DEEP_BYTES / 1024) / 2) << "asked, a rest trims at once";
}

} // namespace
