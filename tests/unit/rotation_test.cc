/*
 * Tests the arithmetic and naming behind log rotation: size limits, age periods, archive names,
 * which archives to remove, and how many bytes of a buffer fit in the current file. Archive names
 * are checked in both directions, since format_archive_name and parse_archive_name must agree on
 * one key per name. Removal and the size rule are also compared with simple reference
 * computations, over many counts or random buffers. The generators have fixed seeds, so a failing
 * round comes back on the next run.
 */
#include "procward/log_stamp.h"
#include "procward/rotation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(Rotation, SizeTakesKMGSuffixesWithinItsBounds)
{
    struct Case {
        const char *text;
        uint64_t value;
        const char *error;
    };
    // Both bounds are inclusive: 8192 bytes and 2^40 bytes (1024G). 7K is 7168 and falls short,
    // 1025G goes past. Numbers too long for 64 bits are still classed by sign as too small or too
    // large, not as invalid.
    const Case cases[] = {
        {"8192", 8192, nullptr},
        {"8K", 8192, nullptr},
        {"8k", 8192, nullptr},
        {"64K", 65536, nullptr},
        {"3M", 3 << 20, nullptr},
        {"2g", uint64_t{2} << 30, nullptr},
        {"1024G", uint64_t{1} << 40, nullptr},
        {"1099511627776", uint64_t{1} << 40, nullptr},
        {"1048576K", uint64_t{1} << 30, nullptr},
        {"8191", 0, "too small"},
        {"7K", 0, "too small"},
        {"0", 0, "too small"},
        {"0G", 0, "too small"},
        {"-1", 0, "too small"},
        {"-64K", 0, "too small"},
        {"-99999999999999999999", 0, "too small"},
        {"1099511627777", 0, "too large"},
        {"1025G", 0, "too large"},
        {"1073741825K", 0, "too large"},
        {"99999999999999999999", 0, "too large"},
        {"99999999999999999999K", 0, "too large"},
        {"", 0, "invalid"},
        {"K", 0, "invalid"},
        {"5T", 0, "invalid"},
        {"64KB", 0, "invalid"},
        {"64 K", 0, "invalid"},
        {"64KK", 0, "invalid"},
        {"0x2000", 0, "invalid"},
        {"8192.0", 0, "invalid"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts non-null, so a success passes only if the parser itself clears the error.
        const char *error = "unset";
        EXPECT_EQ(parse_rotate_size(c.text, &error), c.value);
        if (c.error == nullptr)
            EXPECT_EQ(error, nullptr);
        else
            EXPECT_STREQ(error, c.error);
    }
}

TEST(Rotation, PeriodsAreMultiplesOfTheAgeSinceTheEpoch)
{
    // Division rounds down, not toward zero: second -1 with age 60 is in period -1, where plain
    // C++ division would give 0 and merge the minutes on either side of the epoch. 1797855268 /
    // 86400 is 20808 and a remainder of 44068 s, or 12:14:28.
    const struct {
        int64_t secs;
        int age;
        int64_t period;
    } cases[] = {
        {0, 60, 0},           {59, 60, 0},          {60, 60, 1},          {-1, 60, -1},         {-60, 60, -1},
        {-61, 60, -2},        {86399, 86400, 0},    {86400, 86400, 1},    {1797855268, 86400, 20808},
        {1797855268, 3600, 499404}, {1797855268, 31536000, 57},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rotation_period(c.secs, c.age), c.period) << c.secs << " " << c.age;
}

std::string name_of(const char *base, int64_t secs, uint64_t suffix)
{
    struct archive_key key = archive_key_of(secs, suffix);
    char out[300];
    size_t n = format_archive_name(base, &key, out, sizeof out);
    // Built from the returned length, so a name that was refused with 0 would come out empty.
    return std::string(out, n);
}

TEST(Rotation, ArchiveNamesCarryTheUtcTimeOfTheFirstLine)
{
    // Suffix 0 is left out of the name; other suffixes follow a dot.
    EXPECT_EQ(name_of("out.log", 1797855268, 0), "out.log.20261221T121428Z");
    EXPECT_EQ(name_of("out.log", 1797855268, 1), "out.log.20261221T121428Z.1");
    EXPECT_EQ(name_of("a", 951868799, 12), "a.20000229T235959Z.12");
    EXPECT_EQ(name_of("a", 0, 0), "a.19700101T000000Z");
    EXPECT_EQ(name_of("a", -1, 0), "a.19691231T235959Z");

    // The name must fit the buffer and be a file name.
    struct archive_key key = archive_key_of(0, 0);
    char small[10];
    EXPECT_EQ(format_archive_name("a", &key, small, sizeof small), 0u);
    // The dot and the 16-character stamp take 17 bytes, so a base of 238 gives exactly 255, the
    // usual limit for a file name. One more letter is refused although the 400-byte buffer has
    // room.
    std::string base(255 - 17, 'b');
    char out[400];
    EXPECT_EQ(format_archive_name(base.c_str(), &key, out, sizeof out), 255u);
    base += "b";
    EXPECT_EQ(format_archive_name(base.c_str(), &key, out, sizeof out), 0u);
}

TEST(Rotation, OnlyTheExactPatternIsAnArchive)
{
    struct archive_key key;
    // The last value is 9999-12-31T23:59:59Z, the latest second a four-digit year can show.
    for (int64_t secs : {int64_t{0}, int64_t{951868799}, int64_t{1797855268}, int64_t{253402300799}}) {
        for (uint64_t suffix : {0u, 1u, 9u, 10u, 123456u}) {
            std::string name = name_of("out.log", secs, suffix);
            ASSERT_TRUE(parse_archive_name("out.log", name.c_str(), &key)) << name;
            struct archive_key expected = archive_key_of(secs, suffix);
            EXPECT_EQ(key.when, expected.when) << name;
            EXPECT_EQ(key.suffix, suffix) << name;
        }
    }
    EXPECT_TRUE(parse_archive_name("out.log", "out.log.20261221T235960Z", &key)) << "a leap second";
    // One key has one spelling: an explicit ".0", a leading zero or a sign is refused, since the
    // formatter writes none of them. Names ending in .gz don't match either, so they are not taken
    // for archives. The 20-digit suffix is refused even though its value would fit in 64 bits.
    for (const char *name : {"out.log", "out.log.1", "out.log.1.gz", "out.log.20261221T121428Z.gz",
                             "out.log.20261221T121428Z.1.gz", "out.log.20261221T121428Z.0",
                             "out.log.20261221T121428Z.01", "out.log.20261221T121428Z.", "out.log.20261221T121428",
                             "out.log.20261221t121428Z", "out.log.20261221T121428z", "out.log.2026122T121428Z",
                             "out.log.20261321T121428Z", "out.log.20261200T121428Z", "out.log.20261232T121428Z",
                             "out.log.20261221T241428Z", "out.log.20261221T126028Z", "out.log.20261221T121461Z",
                             "out.log-20261221T121428Z", "out.logs.20261221T121428Z", "xout.log.20261221T121428Z",
                             "out.log.20261221T121428Z.12345678901234567890", "out.log.20261221T121428Z.1x",
                             "out.log.+0261221T121428Z", "out.log.20261221T121428Z.-1", "out.log.20261221T121428Z.+1"})
        EXPECT_FALSE(parse_archive_name("out.log", name, &key)) << name;
}

TEST(Rotation, ArchivesSortByTimeThenSuffixAsANumber)
{
    // As text, suffix 10 would sort before 2 and 9; the keys must put it after them.
    std::vector<std::string> names = {name_of("f", 100, 10), name_of("f", 99, 0), name_of("f", 100, 2),
                                      name_of("f", 100, 0),  name_of("f", 101, 1), name_of("f", 100, 9)};
    std::vector<struct archive_key> keys;
    for (const auto &n : names) {
        struct archive_key key;
        ASSERT_TRUE(parse_archive_name("f", n.c_str(), &key));
        keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end(), [](const archive_key &a, const archive_key &b) { return archive_older(&a, &b); });
    std::vector<std::string> sorted;
    for (const auto &k : keys) {
        char out[64];
        // The formatter fills the buffer while the arguments are evaluated, before the string is
        // built from it.
        sorted.emplace_back(out, format_archive_name("f", &k, out, sizeof out));
    }
    EXPECT_EQ(sorted, (std::vector<std::string>{name_of("f", 99, 0), name_of("f", 100, 0), name_of("f", 100, 2),
                                                name_of("f", 100, 9), name_of("f", 100, 10), name_of("f", 101, 1)}));
}

// The removal as the supervisor makes it: a census, the oldest beyond keep
// removed, another census while more are beyond it than one census holds.
std::vector<archive_key> remove_beyond(std::vector<archive_key> archives, int keep, int *censuses)
{
    *censuses = 0;
    for (;;) {
        // Starts from zero each round, because the removals below make the previous count and
        // oldest keys stale.
        struct archive_census census = {};
        for (const auto &k : archives)
            census_add(&census, &k);
        ++*censuses;
        size_t beyond = archives_beyond(&census, keep);
        // Indexes census.oldest, so archives_beyond must not return more than the census holds,
        // however many archives are surplus.
        for (size_t i = 0; i < beyond; i++) {
            auto at = std::find_if(archives.begin(), archives.end(), [&](const archive_key &k) {
                return k.when == census.oldest[i].when && k.suffix == census.oldest[i].suffix;
            });
            EXPECT_NE(at, archives.end());
            // The census keeps its keys by value, so erasing from the vector leaves the remaining
            // entries usable.
            archives.erase(at);
        }
        // Stopping as soon as keep is reached saves a last census that would find nothing, which
        // the expected number of censuses depends on.
        if (beyond == 0 || archives.size() <= static_cast<size_t>(keep))
            return archives;
    }
}

TEST(Rotation, TheNewestKeepStayAndTheOldestGo)
{
    std::mt19937 rng(7);
    for (int count : {0, 1, 5, 10, 11, 32, 33, 100, 250}) {
        for (int keep : {0, 1, 3, 10, 100000}) {
            // Three archives share each second, with suffixes 0, 1 and 2, and are added oldest
            // first. With count 5 and keep 3, those numbered 2, 3 and 4 must stay.
            std::vector<archive_key> archives;
            for (int i = 0; i < count; i++)
                archives.push_back(archive_key_of(1797855268 + i / 3, static_cast<uint64_t>(i % 3)));
            std::vector<archive_key> expected(archives.end() - std::min(count, keep), archives.end());
            // Taken before the shuffle, while the last element is still the newest.
            struct archive_key newest = count > 0 ? archives.back() : archive_key{};
            std::shuffle(archives.begin(), archives.end(), rng);

            struct archive_census census = {};
            for (const auto &k : archives)
                census_add(&census, &k);
            EXPECT_EQ(census.count, static_cast<size_t>(count));
            if (count > 0) {
                EXPECT_EQ(census.newest.when, newest.when);
                EXPECT_EQ(census.newest.suffix, newest.suffix);
            }
            // The held keys must run strictly from oldest to newest, whatever order they were
            // added in.
            for (size_t i = 1; i < census.held; i++)
                EXPECT_TRUE(archive_older(&census.oldest[i - 1], &census.oldest[i]));

            int censuses;
            std::vector<archive_key> left = remove_beyond(archives, keep, &censuses);
            // Removal keeps the shuffled order, so the survivors are sorted before the comparison.
            std::sort(left.begin(), left.end(), [](const archive_key &a, const archive_key &b) { return archive_older(&a, &b); });
            ASSERT_EQ(left.size(), expected.size()) << count << " " << keep;
            for (size_t i = 0; i < left.size(); i++) {
                EXPECT_EQ(left[i].when, expected[i].when);
                EXPECT_EQ(left[i].suffix, expected[i].suffix);
            }
            int beyond = std::max(0, count - keep);
            // Surplus divided by OLDEST_HELD, rounded up: one more than OLDEST_HELD takes two
            // censuses. With no surplus, one is still needed to find that out.
            EXPECT_EQ(censuses, beyond == 0 ? 1 : (beyond + static_cast<int>(OLDEST_HELD) - 1) / static_cast<int>(OLDEST_HELD))
                << count << " " << keep;
        }
    }
}

// The size rule, line by line: each line's output (a stamp before a line
// start) must fit what is left.
size_t model_lines_within(const std::string &buf, bool stamped, bool mid_line, uint64_t room)
{
    size_t at = 0;
    uint64_t out = 0;
    // When the buffer continues a line already begun, its first piece gets no stamp.
    bool line_start = !mid_line;
    while (at < buf.size()) {
        size_t newline = buf.find('\n', at);
        // A tail without a newline counts as one piece, taken whole or not at all.
        size_t end = newline == std::string::npos ? buf.size() : newline + 1;
        uint64_t piece = end - at + (stamped && line_start ? LOG_STAMP_LEN : 0);
        // Stops at the first piece that doesn't fit, even if a shorter one follows, since lines
        // must stay in order.
        if (out + piece > room)
            break;
        out += piece;
        at = end;
        line_start = true;
    }
    // Counts input bytes, without the stamps that were charged against room.
    return at;
}

TEST(Rotation, TheSizeRuleTakesWholeLinesThatFit)
{
    // The stamped rows follow from a 28-byte stamp: "a\n" costs 30 and "bb\n" 31, so 60 takes one
    // line and 61 both. In mid-line the first costs just 2, and 33 is enough for both.
    const struct {
        const char *buf;
        bool stamped;
        bool mid_line;
        uint64_t room;
        size_t taken;
    } cases[] = {
        {"a\nbb\nccc\n", false, false, 100, 9}, {"a\nbb\nccc\n", false, false, 9, 9},
        {"a\nbb\nccc\n", false, false, 8, 5},   {"a\nbb\nccc\n", false, false, 5, 5},
        {"a\nbb\nccc\n", false, false, 4, 2},   {"a\nbb\nccc\n", false, false, 1, 0},
        {"a\nbb\nccc\n", false, false, 0, 0},   {"a\nbbb", false, false, 4, 2},
        {"a\nbbb", false, false, 5, 5},         {"a\nbb\n", true, false, 29, 0},
        {"a\nbb\n", true, false, 30, 2},        {"a\nbb\n", true, false, 60, 2},
        {"a\nbb\n", true, false, 61, 5},        {"a\nbb\n", true, true, 2, 2},
        {"a\nbb\n", true, true, 32, 2},         {"a\nbb\n", true, true, 33, 5},
        {"\n\n\n", true, false, 58, 2},         {"\n\n\n", true, false, 87, 3},
        {"a\nbb\n", false, true, 2, 2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(lines_within(c.buf, strlen(c.buf), c.stamped, c.mid_line, c.room), c.taken)
            << c.buf << " " << c.stamped << c.mid_line << " " << c.room;
    }

    std::mt19937 rng(11);
    for (int round = 0; round < 20000; round++) {
        std::string buf;
        size_t len = 1 + rng() % 4095;
        // From 1, where every byte is a newline, to 200, where many short buffers have none.
        int newline_odds = 1 + static_cast<int>(rng() % 200);
        for (size_t i = 0; i < len; i++)
            buf += rng() % newline_odds == 0 ? '\n' : 'x';
        bool stamped = rng() % 2, mid_line = rng() % 2;
        // Two scales: the first lies near the size of unstamped output, the second reaches past
        // the worst stamped case of 29 bytes for each newline. Partial and complete fits both turn
        // up.
        uint64_t room = rng() % 2 ? rng() % (len * 2 + 10) : rng() % (len * 30 + 10);
        ASSERT_EQ(lines_within(buf.data(), buf.size(), stamped, mid_line, room),
                  model_lines_within(buf, stamped, mid_line, room));
    }
}

} // namespace
