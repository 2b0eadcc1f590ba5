/*
 * Feeds literal kernel-style text to the query parsers and checks what they return. The text
 * readers take a pointer and a length, so tables hold the input beside the expected result and
 * loops pass each row through a std::string or string_view. The flock search reads from a
 * descriptor instead, so its test builds text with lock_line and puts it in a temporary file
 * through file_holding. The elapsed-time test is plain arithmetic on the units the uptime and stat
 * parsers yield: hundredths of a second and clock ticks. The tests share only constants, so they
 * can run in any order.
 */
#include "procward/query.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Device major and minor, then inode. Lock lines print the device in hex and the inode in decimal,
// so this key matches the text fe:00:10953364.
constexpr lock_key PIDFILE = {0xfe, 0x00, 10953364};

struct LockLineCase {
    const char *line;
    lock_key key;
    // True only for a granted, exclusive, advisory FLOCK entry whose device and inode both equal
    // the key. The rows marked false mostly spoil one of these conditions at a time. The row with
    // inode 18446744073709551616 is 2^64, which would wrap to 0, so its key has inode 0 to catch a
    // parser that overflows silently.
    bool held;
};

// Lines as kernels print them: /proc/locks, and the "lock:" lines of
// /proc/PID/fdinfo/N with the prefix taken off.
const LockLineCase LOCK_LINE_CASES[] = {
    {"1: FLOCK  ADVISORY  WRITE 25818 fe:00:10953364 0 EOF", PIDFILE, true},
    {"1: FLOCK  ADVISORY  WRITE 25818 fe:00:10953364 0 EOF\n", PIDFILE, true},
    {"12: FLOCK  ADVISORY  WRITE 0 fe:00:10953364 0 EOF", PIDFILE, true},  // the taker has ended
    {"\t1: FLOCK  ADVISORY  WRITE 0 fe:00:10953364 0 EOF", PIDFILE, true}, // from fdinfo
    {"3: FLOCK  ADVISORY  WRITE 1 00:1a3:77 0 EOF", {0, 0x1a3, 77}, true},
    {"3: FLOCK  ADVISORY  WRITE 1 103:02:18446744073709551615 0 EOF", {0x103, 2, UINT64_MAX}, true},
    {"1: FLOCK  ADVISORY  WRITE 25818 fe:00:10953365 0 EOF", PIDFILE, false},
    {"1: FLOCK  ADVISORY  WRITE 25818 fe:01:10953364 0 EOF", PIDFILE, false},
    {"1: FLOCK  ADVISORY  WRITE 25818 fd:00:10953364 0 EOF", PIDFILE, false},
    {"1: FLOCK  ADVISORY  READ  25818 fe:00:10953364 0 EOF", PIDFILE, false},
    {"1: POSIX  ADVISORY  WRITE 25818 fe:00:10953364 0 EOF", PIDFILE, false},
    {"1: OFDLCK ADVISORY  WRITE -1 fe:00:10953364 0 EOF", PIDFILE, false},
    {"1: LEASE  ACTIVE    WRITE 25818 fe:00:10953364 0 EOF", PIDFILE, false},
    {"1: FLOCK  MSNFS     WRITE 25818 fe:00:10953364 0 EOF", PIDFILE, false},
    {"1: -> FLOCK  ADVISORY  WRITE 25900 fe:00:10953364 0 EOF", PIDFILE, false}, // a waiter, older kernels
    {"-> FLOCK  ADVISORY  WRITE 25900 fe:00:10953364 0 EOF", PIDFILE, false},    // and newer ones
    {"  -> FLOCK  ADVISORY  WRITE 25900 fe:00:10953364 0 EOF", PIDFILE, false},
    {"1: FLOCK  ADVISORY  WRITE 25818 <none>:0 0 EOF", PIDFILE, false},
    {"1: flock  ADVISORY  WRITE 25818 fe:00:10953364 0 EOF", PIDFILE, false},
    {"x: FLOCK  ADVISORY  WRITE 25818 fe:00:10953364 0 EOF", PIDFILE, false},
    {"1: FLOCK  ADVISORY  WRITE 25818 fe:00:", PIDFILE, false},
    {"1: FLOCK  ADVISORY  WRITE 25818 fe:00:10953364x 0 EOF", PIDFILE, false},
    {"1: FLOCK  ADVISORY  WRITE 25818 fe:00:18446744073709551616 0 EOF", {0xfe, 0, 0}, false},
    {"1: FLOCK  ADVISORY  WRITE 25818", PIDFILE, false},
    {"1: FLOCK  ADVISORY  WRITE", PIDFILE, false},
    {"1: FLOCK\n  ADVISORY  WRITE 25818 fe:00:10953364 0 EOF", PIDFILE, false},
    {"", PIDFILE, false},
};

TEST(Query, LockLineIsAnExclusiveFlockHeldOnTheFile)
{
    // The PID column takes no part in the match: rows with 25818, 0 and 1 are all expected to be
    // held.
    for (const auto &c : LOCK_LINE_CASES) {
        std::string line = c.line;
        EXPECT_EQ(line_holds_flock(line.data(), line.size(), &c.key), c.held) << c.line;
    }
}

// The length alone marks the end of the input, as a line inside a larger buffer has no terminator
// of its own.
TEST(Query, LockLineIsReadWithinItsLength)
{
    std::string text = "1: FLOCK  ADVISORY  WRITE 25818 fe:00:10953364 0 EOF";
    // Cut short of the inode's last digit, what follows must not count.
    size_t cut = text.find("10953364") + 7;
    EXPECT_FALSE(line_holds_flock(text.data(), cut, &PIDFILE));
    // The cut keeps seven of the eight inode digits, so the line now names inode 1095336. It still
    // matches although the range after the inode is gone, which shows that the end of the input
    // may close the number just as a space does.
    lock_key shorter = {0xfe, 0, 1095336};
    EXPECT_TRUE(line_holds_flock(text.data(), cut, &shorter));
}

// What a descriptor reads, in pieces that cut the lines anywhere.
int file_holding(const std::string &text)
{
    // The caller owns the returned descriptor and must close it.
    FILE *f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    fflush(f);
    // The duplicate keeps the temporary file open after fclose, which closes only the stream's own
    // descriptor.
    int fd = dup(fileno(f));
    fclose(f);
    // A duplicate shares its offset with the original, which writing left at the end of the text.
    // Without the rewind the first read would find nothing.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// The device is fixed at fe:00, so a search key for such a line must be {0xfe, 0, ino}.
std::string lock_line(int number, unsigned long long ino)
{
    return std::to_string(number) + ": FLOCK  ADVISORY  WRITE 100 fe:00:" + std::to_string(ino) + " 0 EOF\n";
}

TEST(Query, LockLinesAreFoundAcrossThePiecesTheyAreReadIn)
{
    const lock_key key = {0xfe, 0, 777};
    std::string filler;
    // Filler inodes count up from 1000, so none of these lines can match the inode 777 searched
    // for below.
    for (int i = 0; filler.size() < 4096 - 20; i++)
        filler += lock_line(i, 1000 + i);
    std::string across = filler + lock_line(99, 777); // cut by the end of the first piece
    // The final line has no newline and must still be examined when the input ends.
    std::string last_unended = filler + filler + "99: FLOCK  ADVISORY  WRITE 100 fe:00:777 0 EOF";
    // An overlong line is skipped only up to its newline; the ordinary line after it must still be
    // found.
    std::string after_long = std::string(5000, 'x') + "\n" + lock_line(1, 777);
    // The tail of a line too long to hold must not be read as a line.
    std::string long_tail = std::string(4096, 'x') + " " + lock_line(1, 777).substr(3);
    std::string waiters_only = filler + "1: -> FLOCK  ADVISORY  WRITE 100 fe:00:777 0 EOF\n";
    // The same text serves two rows. With the prefix "lock:" the entry is found, and with an empty
    // prefix it is not, because the line then does not start with a lock number.
    std::string fdinfo = "pos:\t0\nflags:\t0100000\nmnt_id:\t30\nino:\t777\n"
                         "lock:\t1: FLOCK  ADVISORY  WRITE 0 fe:00:777 0 EOF\n";
    struct {
        const std::string &text;
        const char *prefix;
        // 1 when a matching lock is found and 0 when the whole input holds none. A descriptor that
        // can't be read gives -1, so a failure is not mistaken for an absent lock.
        int found;
    } cases[] = {
        {across, "", 1}, {last_unended, "", 1}, {after_long, "", 1}, {long_tail, "", 0},   {waiters_only, "", 0},
        {filler, "", 0}, {fdinfo, "lock:", 1},  {fdinfo, "", 0},     {across, "lock:", 0},
    };
    for (const auto &c : cases) {
        int fd = file_holding(c.text);
        EXPECT_EQ(find_held_flock(fd, &key, 1, c.prefix), c.found) << c.text.size() << " bytes, prefix " << c.prefix;
        close(fd);
    }
    EXPECT_EQ(find_held_flock(-1, &key, 1, ""), -1);

    // A file is looked for under each name the kernel may give it.
    const lock_key names[] = {{0, 0x2e, 777}, {0, 0x2d, 777}};
    std::string overlay = lock_line(1, 776) + "2: FLOCK  ADVISORY  WRITE 100 00:2d:777 0 EOF\n";
    // Only the second name, minor 2d, appears in the text. Searching with a count of 1 must
    // therefore give 0, and with 2 it gives 1. The file is made anew for each pass because a
    // search moves the read offset.
    for (size_t count : {1, 2}) {
        int fd = file_holding(overlay);
        EXPECT_EQ(find_held_flock(fd, names, count, ""), count == 2 ? 1 : 0) << count;
        close(fd);
    }
}

TEST(Query, MountIdOfAnOpenFile)
{
    // The expected id is an int, so two negative values are markers: -1 means the text must be
    // rejected, and -2 stands for UINT_MAX, which an int can't hold. UINT_MAX is a valid id, while
    // 4294967296, one more, is out of range. The key counts only at the start of a line.
    const std::pair<const char *, int> cases[] = {
        {"pos:\t0\nflags:\t012000000\nmnt_id:\t30\nino:\t10953586\n", 30},
        {"mnt_id:\t4294967295\n", -2}, // UINT_MAX
        {"pos:\t0\nmnt_id:\t\n", -1},
        {"pos:\t0\nmnt_idx:\t30\n", -1},
        {"pos:\t0\nflags: mnt_id:\t30\n", -1},
        {"mnt_id:\t4294967296\n", -1},
        {"mnt_id:\t3x\n", -1},
        {"", -1},
    };
    for (auto [text, id] : cases) {
        std::string s = text;
        unsigned int got = 0;
        bool parsed = parse_fdinfo_mnt_id(s.data(), s.size(), &got);
        EXPECT_EQ(parsed, id != -1) << text;
        if (parsed)
            EXPECT_EQ(got, id == -2 ? UINT_MAX : static_cast<unsigned int>(id)) << text;
    }
}

// The id must equal the whole first field: 113 is the second field of the overlay line and 13 is
// only part of a number, so neither matches. The device here is decimal, unlike in lock lines, so
// 254:0 is read and fe:0 is refused.
TEST(Query, DeviceOfAMountFromItsLine)
{
    const char *overlay = "136 113 0:45 / /tmp/ovt/merged rw,relatime - overlay overlay rw,lowerdir=/l,uuid=on";
    struct {
        const char *line;
        unsigned int id;
        bool found;
        unsigned int major_number, minor_number;
    } cases[] = {
        {overlay, 136, true, 0, 45},
        {overlay, 113, false, 0, 0},
        {overlay, 13, false, 0, 0},
        {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue", 36, true, 98, 0},
        {"24 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw", 24, true, 254, 0},
        {"36 35 98 /mnt1 /mnt2 rw - ext3 /dev/root rw", 36, false, 0, 0},
        {"36 35 98:x /mnt1 /mnt2 rw - ext3 /dev/root rw", 36, false, 0, 0},
        {"36 35 fe:0 /mnt1 /mnt2 rw - ext3 /dev/root rw", 36, false, 0, 0},
        {"36 35", 36, false, 0, 0},
        {"", 0, false, 0, 0},
    };
    for (const auto &c : cases) {
        std::string s = c.line;
        // No row expects 7, so a parser that reports success without storing both numbers fails
        // the checks below.
        unsigned int major_number = 7, minor_number = 7;
        ASSERT_EQ(parse_mountinfo_line(s.data(), s.size(), c.id, &major_number, &minor_number), c.found)
            << c.line << " " << c.id;
        if (c.found) {
            EXPECT_EQ(major_number, c.major_number) << c.line;
            EXPECT_EQ(minor_number, c.minor_number) << c.line;
        }
    }
}

// In rows with parsed false the remaining values are placeholders and are not compared.
struct StatCase {
    const char *text;
    bool parsed;
    char state;
    pid_t ppid;
    unsigned long long start;
};

// The command name may itself hold spaces, parentheses and newlines, so fields are counted from
// the last closing parenthesis. In "42 (a) b) (c ) Z 7" the state is Z and the parent 7. The start
// time is the 22nd field of the line; a row that stops at the 21st is rejected.
const StatCase STAT_CASES[] = {
    {"1234 (sleep) S 1 1234 1234 0 -1 4194560 97 0 0 0 0 0 0 0 20 0 1 0 5678 8192000 200 18446744073709551615\n", true,
     'S', 1, 5678},
    {"42 (a) b) (c ) Z 7 42 42 0 -1 4194560 97 0 0 0 0 0 0 0 20 0 1 0 99\n", true, 'Z', 7, 99},
    {"42 (x\ny) R 0 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 18446744073709551615 0\n", true, 'R', 0, UINT64_MAX},
    {"42 (sleep) S 1 1234 1234 0 -1 4194560 97 0 0 0 0 0 0 0 20 0 1 0\n", false, 0, 0, 0},
    {"42 (sleep) S 1 1234 1234 0 -1 4194560 97 0 0 0 0 0 0 0 20 0 1 0 12x 0\n", false, 0, 0, 0},
    {"42 (sleep) SS 1 1234 1234 0 -1 4194560 97 0 0 0 0 0 0 0 20 0 1 0 5678\n", false, 0, 0, 0},
    {"42 (sleep) S -1 1234 1234 0 -1 4194560 97 0 0 0 0 0 0 0 20 0 1 0 5678\n", false, 0, 0, 0},
    {"42 sleep S 1 1234 1234 0 -1 4194560 97 0 0 0 0 0 0 0 20 0 1 0 5678\n", false, 0, 0, 0},
    {"", false, 0, 0, 0},
};

TEST(Query, ProcStatFieldsAfterTheLastParenthesis)
{
    for (const auto &c : STAT_CASES) {
        std::string text = c.text;
        proc_stat_fields fields = {};
        // ASSERT ends the test at the first mismatch, so the fields are not compared after a wrong
        // parse result.
        ASSERT_EQ(parse_proc_stat(text.data(), text.size(), &fields), c.parsed) << c.text;
        if (c.parsed) {
            EXPECT_EQ(fields.state, c.state) << c.text;
            EXPECT_EQ(fields.ppid, c.ppid) << c.text;
            EXPECT_EQ(fields.start_ticks, c.start) << c.text;
        }
    }
}

TEST(Query, UptimeInHundredths)
{
    // Digits past the second decimal are cut off, not rounded: 12.999 gives 1299. A single decimal
    // counts as tenths, so 12.5 gives 1250, and a missing fraction counts as zero.
    const std::pair<const char *, unsigned long long> good[] = {
        {"647.07 9041.69\n", 64707}, {"12.5 1.0\n", 1250}, {"12 3\n", 1200}, {"12.999 0\n", 1299}, {"0.00", 0}};
    for (auto [text, expected] : good) {
        // Starts at 1 so that the "0.00" row, which expects 0, proves the result was stored.
        unsigned long long centisecs = 1;
        std::string s = text;
        ASSERT_TRUE(parse_uptime(s.data(), s.size(), &centisecs)) << text;
        EXPECT_EQ(centisecs, expected) << text;
    }
    // A number must start with a digit, end cleanly and fit the type.
    for (const char *text : {"", ".5 1\n", "abc\n", "12x 3\n", "-1 2\n", "99999999999999999999 1\n"}) {
        unsigned long long centisecs;
        std::string s = text;
        EXPECT_FALSE(parse_uptime(s.data(), s.size(), &centisecs)) << text;
    }
}

TEST(Query, SecondsUpAreWholeSecondsSinceTheStart)
{
    // Uptime is in hundredths and start is in ticks, with ticks giving the rate per second. In the
    // first row 64707 - 5678 leaves 59029 hundredths, cut down to 590 seconds. A start after the
    // uptime, or a tick rate of 0, gives 0 rather than wrapping or dividing by zero.
    struct {
        unsigned long long uptime, start;
        long ticks;
        unsigned long long up;
    } cases[] = {
        {64707, 5678, 100, 590},                                                    // 647.07 s up, started at 56.78 s
        {64707, 56780, 1000, 590},                                                  // the same with 1000 ticks a second
        {64707, 64707, 100, 0},    {64707, 64706, 100, 0},                          // started a hundredth ago
        {64707, 70000, 100, 0},                                                     // a start that looks later than now
        {64707, 0, 100, 647},      {64707, 5678, 0, 0},    {ULLONG_MAX, 0, 100, 0}, // no overflow
    };
    for (const auto &c : cases)
        EXPECT_EQ(seconds_up(c.uptime, c.start, c.ticks), c.up) << c.uptime << " " << c.start << " " << c.ticks;
}

TEST(Query, PidfileTextIsDigitsAndANewline)
{
    using namespace std::literals;
    // The sv suffix keeps the full length, so the last row really holds four bytes: 1, a zero
    // byte, 2 and a newline. A plain C string would end at the zero byte. Leading zeros are read
    // as decimal, so 0042 is 42. Exactly one newline must follow the digits, and 0 or anything
    // above INT_MAX gives -1.
    const std::pair<std::string_view, pid_t> cases[] = {
        {"123\n"sv, 123},       {"0042\n"sv, 42},   {"2147483647\n"sv, INT_MAX},
        {"2147483648\n"sv, -1}, {"123"sv, -1},      {""sv, -1},
        {"\n"sv, -1},           {"0\n"sv, -1},      {"-5\n"sv, -1},
        {"+5\n"sv, -1},         {"12 \n"sv, -1},    {"12\n\n"sv, -1},
        {" 12\n"sv, -1},        {"1\0002\n"sv, -1},
    };
    for (auto [text, pid] : cases)
        EXPECT_EQ(parse_pidfile_text(text.data(), text.size()), pid) << text;
}

} // namespace
