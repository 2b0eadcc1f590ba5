// The text readers of --query against plain models of the formats. Their
// input is partly anyone's: a process names itself in /proc/PID/stat, and a
// pidfile holds what was written into it. The first byte picks the reader,
// the rest is the text, in a buffer of exactly its size.
#include "procward/query.h"

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Holds the text readers of procward/query.h to models that cut the same text into words and
// numbers with plain string operations. LLVMFuzzerTestOneInput sends an input to one check; the
// check works out the expected answer, calls the reader and ends in fail when the two differ. The
// lock checks need a key as well, which key_for draws from the text so that matches come up.
// Uptime has no model, only properties that must hold for whatever was read. Afterwards several
// readers run again on a heap copy, with their results dropped. No state passes from one input to
// the next.
constexpr size_t READ_PIECE = 4096;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "query_fuzz: %s\n", what);
    abort();
}

// Looks at the first line only. A run of blanks is one separator, so no word is empty: "a  b\nc"
// gives "a" and "b".
std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> out;
    std::string word;
    for (char c : text) {
        if (c == '\n')
            break;
        if (c == ' ' || c == '\t') {
            if (!word.empty())
                out.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty())
        out.push_back(word);
    return out;
}

// Strict: the whole text must be digits of the base, so a sign, a blank or an empty text gives no
// value. The limit itself is still accepted.
std::optional<uint64_t> number(const std::string &text, int base, uint64_t limit)
{
    if (text.empty())
        return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        const char *digits = "0123456789abcdef";
        const char *at = strchr(digits, c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        // strchr finds the terminator when asked for a NUL, so a NUL is refused explicitly. In
        // base 10 an "a" is found at 10, and the comparison with the base refuses it.
        if (c == '\0' || at == nullptr || at - digits >= base)
            return std::nullopt;
        auto d = static_cast<uint64_t>(at - digits);
        // Tested before the multiplication, so that v cannot wrap. With the limit 2147483647 in
        // base 10 and v at 214748364, the digit 7 passes (2147483640 / 10 is not below v), while 8
        // gives 214748363 and is refused.
        if (v > (limit - d) / static_cast<uint64_t>(base))
            return std::nullopt;
        v = v * static_cast<uint64_t>(base) + d;
    }
    return v;
}

// The file a line names, whatever its lock; and its words after the number.
std::optional<lock_key> model_file(const std::string &line, std::vector<std::string> *rest = nullptr)
{
    std::vector<std::string> w = words(line);
    // The leading number, as in "1:", is optional, but a first word that ends in a colon after
    // anything else refuses the line. A lone ":" stays an ordinary word.
    if (!w.empty() && w[0].size() >= 2 && w[0].back() == ':') {
        if (!number(w[0].substr(0, w[0].size() - 1), 10, UINT64_MAX))
            return std::nullopt;
        w.erase(w.begin());
    }
    if (rest)
        *rest = w;
    if (w.size() < 5)
        return std::nullopt;
    // The fifth word is major:minor:inode, the device numbers in hexadecimal and the inode in
    // decimal: "fe:00:10953364" gives 0xfe, 0 and 10953364. A third colon would land in the
    // inode's text and fail there.
    const std::string &file = w[4];
    size_t first = file.find(':');
    size_t second = first == std::string::npos ? first : file.find(':', first + 1);
    if (second == std::string::npos)
        return std::nullopt;
    auto major_number = number(file.substr(0, first), 16, UINT_MAX);
    auto minor_number = number(file.substr(first + 1, second - first - 1), 16, UINT_MAX);
    auto ino = number(file.substr(second + 1), 10, UINT64_MAX);
    if (!major_number || !minor_number || !ino)
        return std::nullopt;
    return lock_key{static_cast<unsigned>(*major_number), static_cast<unsigned>(*minor_number), *ino};
}

// The file a line says is locked, when it is an exclusive flock held.
std::optional<lock_key> model_lock(const std::string &line)
{
    std::vector<std::string> w;
    auto file = model_file(line, &w);
    // A file was found only if there were at least five words, so w[0] to w[2] exist once the
    // first test has passed. A waiter's line has "->" before FLOCK and is not a lock held.
    if (!file || w[0] != "FLOCK" || w[1] != "ADVISORY" || w[2] != "WRITE")
        return std::nullopt;
    return file;
}

bool same(const lock_key &a, const lock_key &b)
{
    return a.dev_major == b.dev_major && a.dev_minor == b.dev_minor && a.ino == b.ino;
}

// A key that text picks: often the one its first line names.
lock_key key_for(const std::string &text)
{
    size_t at = text.find('\n');
    auto named = model_file(text.substr(0, at));
    // Two text lengths in three use the file the line names, so that the answer "held" is reached;
    // the others ask for a fixed file, which a line seldom names.
    if (named && text.size() % 3 != 0)
        return *named;
    return lock_key{0xfe, 0, 10953364};
}

void check_lock_line(const std::string &text)
{
    lock_key key = key_for(text);
    auto named = model_lock(text);
    if (line_holds_flock(text.data(), text.size(), &key) != (named && same(*named, key)))
        fail("line_holds_flock disagrees with the model");
}

void check_lock_lines(const std::string &text, bool fdinfo)
{
    const std::string prefix = fdinfo ? "lock:" : "";
    // The prefix comes off first, or the first word would be "lock:" and model_file would name no
    // file.
    lock_key key = key_for(fdinfo && text.compare(0, 5, prefix) == 0 ? text.substr(5) : text);
    bool expected = false;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // Without its newline. A line of 4095 bytes still counts, one of 4096 does not.
        std::string line = text.substr(start, end - start);
        // A line too long for a piece is no lock's.
        if (line.size() < READ_PIECE && line.compare(0, prefix.size(), prefix) == 0) {
            auto named = model_lock(line.substr(prefix.size()));
            expected = expected || (named && same(*named, key));
        }
        start = end + 1;
    }
    int fd = memfd_create("query_fuzz", MFD_CLOEXEC);
    // The write leaves the offset at the end, so the file is rewound before the reader gets it.
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        lseek(fd, 0, SEEK_SET) != 0)
        fail("memfd");
    // The answer due is 1 or 0, however many lines match the key.
    int found = find_held_flock(fd, &key, 1, prefix.c_str());
    close(fd);
    if (found != (expected ? 1 : 0))
        fail("find_held_flock disagrees with the model");
}

void check_stat(const std::string &text)
{
    proc_stat_fields fields = {};
    bool parsed = parse_proc_stat(text.data(), text.size(), &fields);
    // The process name stands in parentheses and may itself hold blanks and ")", so only the last
    // one ends it: in "7 (a) b) S 1" the state is S.
    size_t paren = text.rfind(')');
    bool expected = false;
    if (paren != std::string::npos) {
        std::vector<std::string> w = words(text.substr(paren + 1));
        auto ppid = w.size() > 1 ? number(w[1], 10, INT_MAX) : std::nullopt;
        // The words after the name begin with field 3, the state, so the start time, field 22, is
        // w[19].
        auto start = w.size() > 19 ? number(w[19], 10, UINT64_MAX) : std::nullopt;
        expected = w.size() > 19 && w[0].size() == 1 && ppid && start;
        if (parsed && expected &&
            (fields.state != w[0][0] || fields.ppid != static_cast<pid_t>(*ppid) || fields.start_ticks != *start))
            fail("parse_proc_stat read other fields than the model");
    }
    if (parsed != expected)
        fail("parse_proc_stat disagrees with the model");
}

void check_pidfile(const std::string &text)
{
    std::optional<uint64_t> pid;
    // The newline is required and nothing may surround the digits: "12\n" is 12, while "12", "
    // 12\n" and "0\n" all give -1.
    if (text.size() >= 2 && text.back() == '\n')
        pid = number(text.substr(0, text.size() - 1), 10, INT_MAX);
    pid_t expected = pid && *pid > 0 ? static_cast<pid_t>(*pid) : -1;
    if (parse_pidfile_text(text.data(), text.size()) != expected)
        fail("parse_pidfile_text disagrees with the model");
}

void check_mountinfo(const std::string &text)
{
    std::vector<std::string> w = words(text);
    auto id = w.empty() ? std::nullopt : number(w[0], 10, UINT_MAX);
    // Asks for the line's own mount id when it has one, so that the reader can find it. Otherwise
    // the text's length serves as an id, and nothing may be found.
    unsigned int want = id ? static_cast<unsigned int>(*id) : static_cast<unsigned int>(text.size());
    std::optional<std::pair<uint64_t, uint64_t>> expected;
    if (id && w.size() >= 3) {
        size_t colon = w[2].find(':');
        // Decimal here, unlike in a lock line: "36 35 98:0" gives 98 and 0. Without a colon this
        // takes the whole word, and the missing minor number then rejects the line.
        auto major_number = number(w[2].substr(0, colon), 10, UINT_MAX);
        auto minor_number = colon == std::string::npos ? std::nullopt : number(w[2].substr(colon + 1), 10, UINT_MAX);
        if (major_number && minor_number)
            expected = std::make_pair(*major_number, *minor_number);
    }
    unsigned int major_number = 0, minor_number = 0;
    bool found = parse_mountinfo_line(text.data(), text.size(), want, &major_number, &minor_number);
    if (found != expected.has_value() ||
        (found && (major_number != expected->first || minor_number != expected->second)))
        fail("parse_mountinfo_line disagrees with the model");
    unsigned int mnt_id = 0;
    bool parsed = parse_fdinfo_mnt_id(text.data(), text.size(), &mnt_id);
    std::optional<uint64_t> model;
    // The first "mnt_id:" line with a valid number decides; one without a number lets the search
    // go on.
    for (size_t start = 0; start < text.size() && !model;) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.compare(0, 7, "mnt_id:") == 0 && line.size() > 7) {
            std::vector<std::string> rest = words(line.substr(7));
            if (!rest.empty())
                model = number(rest[0], 10, UINT_MAX);
        }
        start = end + 1;
    }
    if (parsed != model.has_value() || (parsed && mnt_id != *model))
        fail("parse_fdinfo_mnt_id disagrees with the model");
}

void check_uptime(const std::string &text)
{
    unsigned long long centisecs = 0;
    bool parsed = parse_uptime(text.data(), text.size(), &centisecs);
    if (parsed) {
        // Whatever it read, a start time of its own reading is no time ago.
        if (seconds_up(centisecs, centisecs, 100) != 0)
            fail("seconds_up of a start just now");
        // With a start at 0 and 100 ticks a second, 12345 centiseconds must give 123 seconds. The
        // bound keeps to values that can be multiplied by 1000 without wrapping.
        if (centisecs < ULLONG_MAX / 1000 && seconds_up(centisecs, 0, 100) != centisecs / 100)
            fail("seconds_up of a start at boot");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // Of exactly its size, so that a read past the end is seen.
    std::vector<char> copy(data + 1, data + size);
    std::string text(copy.begin(), copy.end());
    switch (data[0] % 7) {
    case 0:
        check_lock_line(text);
        break;
    case 1:
        check_lock_lines(text, false);
        break;
    case 2:
        check_lock_lines(text, true);
        break;
    case 3:
        check_stat(text);
        break;
    case 4:
        check_pidfile(text);
        break;
    case 5:
        check_mountinfo(text);
        break;
    default:
        check_uptime(text);
        break;
    }
    if (!copy.empty()) {
        // The string used by the checks has a terminator after its last byte, which could hide a
        // read one past the end. This block ends with the text, so a sanitizer can report such a
        // read.
        auto *exact = static_cast<char *>(malloc(copy.size()));
        memcpy(exact, copy.data(), copy.size());
        lock_key key = key_for(text);
        proc_stat_fields fields;
        unsigned long long centisecs;
        // These run whichever check was picked, so each input also tries the readers on text meant
        // for another format. Only the bounds matter here.
        line_holds_flock(exact, copy.size(), &key);
        parse_proc_stat(exact, copy.size(), &fields);
        parse_uptime(exact, copy.size(), &centisecs);
        parse_pidfile_text(exact, copy.size());
        unsigned int a, b;
        parse_mountinfo_line(exact, copy.size(), static_cast<unsigned int>(copy.size()), &a, &b);
        parse_fdinfo_mnt_id(exact, copy.size(), &a);
        free(exact);
    }
    return 0;
}
