/*
 * Drives procward's command-line parser in-process and compares the supervisor_state record it
 * fills with tables of expected effects. A case builds an argument vector with "procward" in
 * front, resets getopt, parses, and then looks at the record or at a copy of it. The string fields
 * of a record point into the argument vector, so the vectors are kept alive as long as the records
 * are read. Faults and help end the process, so those cases run in death tests that check the exit
 * status and standard error. New options need a row in the effect table, the abbreviation lists
 * and the record summary.
 */
#include "procward/command_line.h"
#include "procward/restart_policy.h"

#include <errno.h>
#include <getopt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <string>
#include <vector>

namespace {

// Owns an argument vector for one parse; getopt is reset before each.
struct Parsed {
    // Holds the characters argv points at. Adding or removing words after construction would move
    // the strings and leave argv dangling.
    std::vector<std::string> words;
    // One pointer per word plus a closing null, so its size is one more than argc.
    std::vector<char *> argv;
    // After parse() its string fields point into words, so it must not be read once this object is
    // gone, unless those fields are left alone.
    supervisor_state state;

    // Builds everything the parse needs but does not run it, so a caller can still compare
    // addresses in argv with the record afterwards. Copying a Parsed would leave the copy's argv
    // pointing at the words of the original.
    explicit Parsed(std::vector<std::string> args) : words(std::move(args))
    {
        // The program name goes in before the pointers are taken: an insertion at the front shifts
        // every string, and a short string keeps its characters inside the object that moves.
        words.insert(words.begin(), "procward");
        for (auto &w : words)
            argv.push_back(w.data());
        // A real main gets argv[argc] == nullptr too, and the command's own vector, which is the
        // tail of this one, needs that end mark.
        argv.push_back(nullptr);
        init_supervisor_state(&state);
    }

    // Runs on the record the constructor initialised. A faulty argument ends the whole process
    // here, so such input belongs in parse_and_die inside a death test.
    void parse()
    {
        // Zero rather than 1 makes glibc's getopt start over completely, including its hidden
        // place inside a cluster such as -xp. With 1, a parse could resume where an earlier one in
        // the same process stopped.
        optind = 0;
        // Lets getopt print its own diagnostics, which the fault cases expect, such as "invalid
        // option -- 'Z'".
        opterr = 1;
        parse_command_line(static_cast<int>(words.size()), argv.data(), &state);
    }
};

// Returns a copy of the record whose string fields still point into the kept words, so results of
// several calls can be held and compared side by side.
supervisor_state parse(std::vector<std::string> args)
{
    // A deque's emplace_back leaves earlier elements where they are, and the static lifetime keeps
    // their words valid until the process ends.
    static std::deque<Parsed> kept; // the record points into their words
    kept.emplace_back(std::move(args));
    kept.back().parse();
    return kept.back().state;
}

// Body of the death tests: it never returns to the caller. Either the parser ends the process with
// the status under test, or the exit below does so with a status of its own.
void parse_and_die(std::vector<std::string> args)
{
    // A writable array, since the glibc variable is a plain char * and a string literal is const
    // in C++.
    static char name[] = "procward";
    program_invocation_short_name = name; // as err() names the real binary
    Parsed p(std::move(args));
    p.parse();
    // No case expects 100, so a parse that wrongly accepts its arguments fails on the status
    // instead of passing for a clean exit with 0.
    exit(100); // not reached when the parse ends the process
}

TEST(SupervisorState, FreshRecordHoldsTheDefaults)
{
    supervisor_state s;
    // Fills the record with a nonzero pattern first, so that a field init_supervisor_state forgets
    // shows up as 0x5a bytes rather than passing because the stack happened to hold zeros.
    memset(&s, 0x5a, sizeof s);
    init_supervisor_state(&s);
    EXPECT_EQ(s.pos, 0u);
    // ASSERT leaves at the first wrong byte; EXPECT would report up to LBUF_SIZE failures for one
    // missing clear.
    for (size_t i = 0; i < LBUF_SIZE; i++)
        ASSERT_EQ(s.line_buf[i], 0);
    EXPECT_EQ(s.command_argv, nullptr);
    EXPECT_EQ(s.child_pidfile, nullptr);
    EXPECT_EQ(s.supervisor_pidfile, nullptr);
    EXPECT_EQ(s.output_file, nullptr);
    EXPECT_STREQ(s.syslog_tag, "procward");
    EXPECT_EQ(s.title, nullptr);
    EXPECT_EQ(s.user, nullptr);
    EXPECT_EQ(s.supervisor_pidfile_handle, nullptr);
    EXPECT_EQ(s.child_pidfile_handle, nullptr);
    EXPECT_EQ(s.run_mode, MODE_EXEC_ONLY);
    EXPECT_EQ(s.child_pid, 0);
    EXPECT_EQ(s.pipe_rd, -1);
    // Descriptors start at -1 because 0 is a valid one; the pid fields next to them use 0 for
    // none.
    EXPECT_EQ(s.pipe_wr, -1);
    EXPECT_EQ(s.keep_workdir, 1);
    EXPECT_EQ(s.kq_fd, -1);
    EXPECT_EQ(s.restart_delay_secs, 1);
    EXPECT_EQ(s.output_mask, 3);
    // 5 and 24 are the codes of "notice" and "daemon" in the lookup tables, which
    // SyslogDefaultsAreRowsOfTheTables ties together.
    EXPECT_EQ(s.syslog_priority, 5);
    EXPECT_EQ(s.syslog_facility, 24);
    EXPECT_EQ(s.keep_stdio, 1);
    EXPECT_EQ(s.output_file_fd, -1);
    EXPECT_EQ(s.output_file_mode, 0600u);
    EXPECT_FALSE(s.restart_enabled);
    EXPECT_FALSE(s.use_syslog);
    EXPECT_FALSE(s.reopen_on_sighup);
    // -1 stands apart from a count given with -C, while restarts_done below counts up from 0.
    EXPECT_EQ(s.restart_count, -1);
    EXPECT_EQ(s.restarts_done, 0);
    EXPECT_EQ(s.start_dir_fd, -1);
    EXPECT_EQ(s.stop_timeout_secs, 0);
    EXPECT_FALSE(s.kill_group);
    EXPECT_FALSE(s.forward_signals);
    EXPECT_FALSE(s.stop_timer_armed);
    EXPECT_EQ(s.child_group, 0);
    EXPECT_FALSE(s.group_left);
    EXPECT_FALSE(s.foreground);
    EXPECT_EQ(s.last_child_status, 1);
    EXPECT_FALSE(s.log_timestamps);
    EXPECT_FALSE(s.syslog_each_line);
    EXPECT_FALSE(s.output_file_mid_line);
    EXPECT_FALSE(s.stdout_mid_line);
    EXPECT_FALSE(s.query);
    EXPECT_FALSE(s.rotation.on);
    EXPECT_EQ(s.rotation.max_size, 0u);
    EXPECT_EQ(s.rotation.age_secs, 0);
    EXPECT_EQ(s.rotation.keep, 10);
    EXPECT_EQ(s.rotation.dir_fd, -1);
    EXPECT_EQ(s.ready.how, READY_NONE);
    EXPECT_EQ(s.ready.timeout_secs, 0);
    EXPECT_FALSE(s.ready.awaited);
    EXPECT_EQ(s.ready.source_fd, -1);
    EXPECT_EQ(s.ready.child_fd, -1);
    EXPECT_EQ(s.ready.report_fd, -1);
    EXPECT_EQ(s.ready.invoker_fd, -1);
    EXPECT_EQ(s.ready.manager_socket, nullptr);
}

// Compares the whole record rather than chosen fields, so a parse that touches something no other
// case names is caught here as well.
TEST(CommandLine, CommandAloneChangesOnlyTheCommandAndTitle)
{
    Parsed p({"/bin/sleep", "10"});
    p.parse();
    supervisor_state fresh;
    init_supervisor_state(&fresh);
    // Word 0 is the program name, so the command starts at argv + 1. The addresses are compared:
    // the command vector is the tail of the caller's, not a copy.
    EXPECT_EQ(p.state.command_argv, p.argv.data() + 1);
    EXPECT_EQ(p.state.title, p.argv[1]);
    // Once the two expected changes are set back to their fresh null, every other byte must equal
    // a new record's. memcmp sees padding too, so both records must get the same bytes there.
    p.state.command_argv = nullptr;
    p.state.title = nullptr;
    EXPECT_EQ(memcmp(&p.state, &fresh, sizeof fresh), 0);
}

TEST(CommandLine, StringOptionsPointIntoTheArgumentVector)
{
    // With "procward" at index 0 each option letter lands on an odd index and its value on the
    // even one after it: -o is argv[1], out.log is argv[2], and the command is argv[13].
    Parsed p({"-o", "out.log", "-p", "c.pid", "-P", "s.pid", "-T", "tag", "-t", "title", "-u", "bob", "cmd"});
    p.parse();
    // EXPECT_EQ on two char pointers compares addresses, not text, which is what shows that the
    // parser stores the pointer itself and makes no copy.
    EXPECT_EQ(p.state.output_file, p.argv[2]);
    EXPECT_EQ(p.state.child_pidfile, p.argv[4]);
    EXPECT_EQ(p.state.supervisor_pidfile, p.argv[6]);
    EXPECT_EQ(p.state.syslog_tag, p.argv[8]);
    EXPECT_EQ(p.state.title, p.argv[10]);
    EXPECT_EQ(p.state.user, p.argv[12]);
    EXPECT_EQ(p.state.command_argv[0], p.argv[13]);
}

// Every option, short and long, with its effect on the record.
struct OptionCase {
    // The options without a command; the loop below appends "cmd".
    std::vector<std::string> args;
    // Whether these options make the parser choose MODE_SUPERVISING; false means MODE_EXEC_ONLY.
    bool supervising;
    // A plain function pointer, so the lambdas in the table cannot capture anything and see just
    // the record.
    void (*check)(const supervisor_state &);
};

// Long and short spellings get rows of their own because they are separate inputs to getopt. The
// mode column needs care: -p alone supervises, -x -p f does not, and -x -p f with -S supervises
// again, since -x yields to an option that needs a supervisor. Options such as -c, -m, -C or -t
// leave the mode alone.
const OptionCase OPTION_CASES[] = {
    {{"-c"}, false, [](const supervisor_state &s) { EXPECT_EQ(s.keep_workdir, 0); }},
    {{"--change-dir"}, false, [](const supervisor_state &s) { EXPECT_EQ(s.keep_workdir, 0); }},
    {{"-f"}, false, [](const supervisor_state &s) { EXPECT_EQ(s.keep_stdio, 0); }},
    {{"--close-fds"}, false, [](const supervisor_state &s) { EXPECT_EQ(s.keep_stdio, 0); }},
    {{"-H"}, false, [](const supervisor_state &s) { EXPECT_TRUE(s.reopen_on_sighup); }},
    {{"--sighup"}, false, [](const supervisor_state &s) { EXPECT_TRUE(s.reopen_on_sighup); }},
    {{"-S"}, true, [](const supervisor_state &s) { EXPECT_TRUE(s.use_syslog); }},
    {{"--syslog"}, true, [](const supervisor_state &s) { EXPECT_TRUE(s.use_syslog); }},
    {{"-o", "f"}, true, [](const supervisor_state &s) { EXPECT_STREQ(s.output_file, "f"); }},
    {{"--output-file", "f"}, true, [](const supervisor_state &s) { EXPECT_STREQ(s.output_file, "f"); }},
    {{"--output-file=f"}, true, [](const supervisor_state &s) { EXPECT_STREQ(s.output_file, "f"); }},
    {{"-M", "644"}, false, [](const supervisor_state &s) { EXPECT_EQ(s.output_file_mode, 0644u); }},
    {{"--output-file-mode", "u=rw,g=r"}, false, [](const supervisor_state &s) { EXPECT_EQ(s.output_file_mode, 0640u); }},
    {{"-m", "0"}, false, [](const supervisor_state &s) { EXPECT_EQ(s.output_mask, 0); }},
    {{"--output-mask", "2"}, false, [](const supervisor_state &s) { EXPECT_EQ(s.output_mask, 2); }},
    {{"-p", "f"}, true, [](const supervisor_state &s) { EXPECT_STREQ(s.child_pidfile, "f"); }},
    {{"--child-pidfile", "f"}, true, [](const supervisor_state &s) { EXPECT_STREQ(s.child_pidfile, "f"); }},
    {{"-x", "-p", "f"}, false, [](const supervisor_state &s) { EXPECT_STREQ(s.child_pidfile, "f"); }},
    {{"--execute-only", "-p", "f", "-S"}, true, [](const supervisor_state &s) { EXPECT_TRUE(s.use_syslog); }},
    {{"-P", "f"}, true, [](const supervisor_state &s) { EXPECT_STREQ(s.supervisor_pidfile, "f"); }},
    {{"--supervisor-pidfile", "f"}, true, [](const supervisor_state &s) { EXPECT_STREQ(s.supervisor_pidfile, "f"); }},
    {{"-r"}, true,
     [](const supervisor_state &s) {
         // Bare -r turns restarting on and leaves the delay at its default of one second.
         EXPECT_TRUE(s.restart_enabled);
         EXPECT_EQ(s.restart_delay_secs, 1);
     }},
    {{"--restart"}, true, [](const supervisor_state &s) { EXPECT_TRUE(s.restart_enabled); }},
    {{"-C", "5"}, false,
     [](const supervisor_state &s) {
         // The count is stored but starts nothing by itself: restarting stays off and the mode
         // stays exec-only until an option such as -r joins it.
         EXPECT_EQ(s.restart_count, 5);
         EXPECT_FALSE(s.restart_enabled);
     }},
    {{"--restart-count", "128"}, false, [](const supervisor_state &s) { EXPECT_EQ(s.restart_count, 128); }},
    {{"-R", "10", "-r"}, true,
     [](const supervisor_state &s) {
         // -r comes after -R here, so this also shows that -r does not put the delay back to 1.
         EXPECT_TRUE(s.restart_enabled);
         EXPECT_EQ(s.restart_delay_secs, 10);
     }},
    {{"-r", "--restart-delay", "10"}, true, [](const supervisor_state &s) { EXPECT_EQ(s.restart_delay_secs, 10); }},
    {{"-R", "31536000"}, true, [](const supervisor_state &s) { EXPECT_EQ(s.restart_delay_secs, 31536000); }},
    {{"-t", ""}, false, [](const supervisor_state &s) { EXPECT_STREQ(s.title, ""); }},
    {{"--title", "web"}, false, [](const supervisor_state &s) { EXPECT_STREQ(s.title, "web"); }},
    {{"-u", "nobody"}, false, [](const supervisor_state &s) { EXPECT_STREQ(s.user, "nobody"); }},
    {{"--user", "nobody"}, false, [](const supervisor_state &s) { EXPECT_STREQ(s.user, "nobody"); }},
    {{"-s", "none"}, true,
     [](const supervisor_state &s) {
         // "none" gives 16, outside the real priorities 0 to 7. Naming a priority also switches
         // syslog on without -S.
         EXPECT_EQ(s.syslog_priority, 16);
         EXPECT_TRUE(s.use_syslog);
     }},
    {{"--syslog-priority", "warning"}, true, [](const supervisor_state &s) { EXPECT_EQ(s.syslog_priority, 4); }},
    {{"-l", "local0", "-l", "local1"}, true,
     [](const supervisor_state &s) {
         // The last -l wins: local0 would be 128, local1 is 17 * 8 = 136.
         EXPECT_EQ(s.syslog_facility, 136);
         EXPECT_TRUE(s.use_syslog);
     }},
    {{"--syslog-facility", "mark"}, true, [](const supervisor_state &s) { EXPECT_EQ(s.syslog_facility, 192); }},
    {{"-T", "a", "--syslog-tag", "b"}, true,
     [](const supervisor_state &s) {
         // Short and long form write the same field, so the later one replaces the earlier.
         EXPECT_STREQ(s.syslog_tag, "b");
         EXPECT_TRUE(s.use_syslog);
     }},
    {{"--stop-timeout", "1"}, true, [](const supervisor_state &s) { EXPECT_EQ(s.stop_timeout_secs, 1); }},
    {{"--stop-timeout=86400"}, true, [](const supervisor_state &s) { EXPECT_EQ(s.stop_timeout_secs, 86400); }},
    {{"--stop", "30"}, true, [](const supervisor_state &s) { EXPECT_EQ(s.stop_timeout_secs, 30); }},
    {{"--kill-group"}, true, [](const supervisor_state &s) { EXPECT_TRUE(s.kill_group); }},
    {{"--k"}, true, [](const supervisor_state &s) { EXPECT_TRUE(s.kill_group); }},
    {{"--forward-signals"}, true, [](const supervisor_state &s) { EXPECT_TRUE(s.forward_signals); }},
    {{"-x", "-p", "f", "--forward-signals"}, true,
     [](const supervisor_state &s) {
         // Forwarding needs a supervisor, which overrides the exec-only choice of -x -p, yet it
         // brings no restart, stop timeout or group kill with it.
         EXPECT_TRUE(s.forward_signals);
         EXPECT_FALSE(s.restart_enabled);
         EXPECT_EQ(s.stop_timeout_secs, 0);
         EXPECT_FALSE(s.kill_group);
     }},
    {{"--foreground"}, true, [](const supervisor_state &s) { EXPECT_TRUE(s.foreground); }},
    {{"--fore"}, true, [](const supervisor_state &s) { EXPECT_TRUE(s.foreground); }},
    {{"--log-timestamps"}, true,
     [](const supervisor_state &s) {
         // Stamps concern the output file and stdout, so unlike the --syslog options this one must
         // not turn syslog on.
         EXPECT_TRUE(s.log_timestamps);
         EXPECT_FALSE(s.use_syslog);
     }},
    {{"--syslog-each-line"}, true,
     [](const supervisor_state &s) {
         EXPECT_TRUE(s.syslog_each_line);
         EXPECT_TRUE(s.use_syslog);
         EXPECT_FALSE(s.log_timestamps);
     }},
    {{"--syslog-level-prefix"}, true,
     [](const supervisor_state &s) {
         // The default priority stays 5, the one used for text that carries no prefix, and the
         // records are not split by line unless that is asked for separately.
         EXPECT_TRUE(s.syslog_level_prefix);
         EXPECT_TRUE(s.use_syslog);
         EXPECT_FALSE(s.syslog_each_line);
         EXPECT_EQ(s.syslog_priority, 5);
     }},
    {{"--syslog-l"}, true, [](const supervisor_state &s) { EXPECT_TRUE(s.syslog_level_prefix); }},
    {{"--restart-on", "failure"}, true,
     [](const supervisor_state &s) {
         // Naming a condition implies -r.
         EXPECT_EQ(s.restart_on, RESTART_ON_FAILURE);
         EXPECT_TRUE(s.restart_enabled);
     }},
    {{"--restart-o=abnormal"}, true, [](const supervisor_state &s) { EXPECT_EQ(s.restart_on, RESTART_ON_ABNORMAL); }},
    {{"--restart-on", "always", "-x", "-p", "f"}, true,
     [](const supervisor_state &s) { EXPECT_EQ(s.restart_on, RESTART_ALWAYS); }},
    {{"--restart-backoff", "300"}, true,
     [](const supervisor_state &s) {
         EXPECT_EQ(s.restart_backoff_secs, 300);
         EXPECT_EQ(s.restart_stable_secs, 300); // stable after MAX unless told
         EXPECT_TRUE(s.restart_enabled);
     }},
    {{"--restart-backoff", "60", "--restart-stable", "5", "-R", "2"}, true,
     [](const supervisor_state &s) {
         // A stable time that is given beats the one taken from the backoff, which would be 60
         // here.
         EXPECT_EQ(s.restart_stable_secs, 5);
         EXPECT_EQ(s.restart_delay_secs, 2);
     }},
    {{"-C", "5", "--restart-window", "60"}, true,
     [](const supervisor_state &s) {
         // -C 5 alone would not restart at all, as its own row shows; the window is what enables
         // it.
         EXPECT_EQ(s.restart_window_secs, 60);
         EXPECT_EQ(s.restart_count, 5);
         EXPECT_TRUE(s.restart_enabled);
     }},
    {{"--restart-d", "3", "--restart-c", "2"}, true,
     [](const supervisor_state &s) {
         // "--restart-d" and "--restart-c" each fit one long option. Backoff and window stay at 0,
         // which is their off state.
         EXPECT_EQ(s.restart_delay_secs, 3);
         EXPECT_EQ(s.restart_count, 2);
         EXPECT_EQ(s.restart_backoff_secs, 0);
         EXPECT_EQ(s.restart_window_secs, 0);
     }},
    {{"-o", "f", "--rotate-size", "64K"}, true,
     [](const supervisor_state &s) {
         // K counts 1024 bytes: 64 * 1024 = 65536. An age of 0 means no rotation by time, and 10
         // files are kept unless told otherwise.
         EXPECT_TRUE(s.rotation.on);
         EXPECT_EQ(s.rotation.max_size, 65536u);
         EXPECT_EQ(s.rotation.age_secs, 0);
         EXPECT_EQ(s.rotation.keep, 10);
     }},
    {{"--rotate-age=86400", "--rotate-keep", "0", "-o", "f"}, true,
     [](const supervisor_state &s) {
         // The rotate options stand before -o, so their need for an output file can be judged only
         // after all options are read. Keeping 0 files is a valid request.
         EXPECT_TRUE(s.rotation.on);
         EXPECT_EQ(s.rotation.max_size, 0u);
         EXPECT_EQ(s.rotation.age_secs, 86400);
         EXPECT_EQ(s.rotation.keep, 0);
     }},
    {{"--rotate-s", "8192", "--rotate-a", "60", "--rotate-k", "100000", "--output-file", "f"}, true,
     [](const supervisor_state &s) {
         // 8192 bytes and 60 seconds are the smallest values accepted and 100000 the largest keep;
         // the fault table holds the neighbours 8191, 59 and 100001.
         EXPECT_EQ(s.rotation.max_size, 8192u);
         EXPECT_EQ(s.rotation.age_secs, 60);
         EXPECT_EQ(s.rotation.keep, 100000);
     }},
    {{"--log", "--syslog-e", "-x", "-p", "f"}, true,
     [](const supervisor_state &s) {
         EXPECT_TRUE(s.log_timestamps);
         EXPECT_TRUE(s.syslog_each_line);
     }},
    {{"--ready", "exec"}, true,
     [](const supervisor_state &s) {
         EXPECT_EQ(s.ready.how, READY_EXEC);
         EXPECT_EQ(s.ready.timeout_secs, 0);
         EXPECT_FALSE(s.restart_enabled);
     }},
    {{"--ready=notify", "--ready-timeout", "90"}, true,
     [](const supervisor_state &s) {
         EXPECT_EQ(s.ready.how, READY_NOTIFY);
         EXPECT_EQ(s.ready.timeout_secs, 90);
     }},
    {{"--ready", "fd:3", "--ready-timeout=86400"}, true,
     [](const supervisor_state &s) {
         // 3 is the lowest descriptor allowed, just past the standard streams, and 86400 the
         // longest timeout.
         EXPECT_EQ(s.ready.how, READY_FD);
         EXPECT_EQ(s.ready.fd_number, 3);
         EXPECT_EQ(s.ready.timeout_secs, 86400);
     }},
    {{"--ready", "exec", "--ready", "fd:1023"}, true,
     [](const supervisor_state &s) {
         // The later --ready replaces the earlier one entirely. 1023 is the highest descriptor
         // accepted; 1024 is among the faults.
         EXPECT_EQ(s.ready.how, READY_FD);
         EXPECT_EQ(s.ready.fd_number, 1023);
     }},
    {{"-x", "-p", "f", "--ready", "exec", "--ready-t", "5"}, true,
     [](const supervisor_state &s) {
         EXPECT_EQ(s.ready.how, READY_EXEC);
         EXPECT_EQ(s.ready.timeout_secs, 5);
     }},
};

TEST(CommandLine, EveryOptionHasItsEffect)
{
    // These parses run in the test process itself, so a row the parser refuses ends the whole test
    // program instead of failing one expectation.
    for (const auto &c : OPTION_CASES) {
        std::vector<std::string> args = c.args;
        args.push_back("cmd");
        supervisor_state s = parse(args);
        SCOPED_TRACE(args[0]);
        EXPECT_EQ(s.run_mode, c.supervising ? MODE_SUPERVISING : MODE_EXEC_ONLY);
        // If an option took one word too many, "cmd" would be missing or not first, so this checks
        // the number of arguments each option consumes.
        EXPECT_STREQ(s.command_argv[0], "cmd");
        c.check(s);
    }
}

// Turns a record into text by value. Two parses keep their strings at different addresses, so
// memcmp would call equal results different. A field left out here cannot show a difference in the
// abbreviation tests, so the effect of a new option has to be added.
std::string summary(const supervisor_state &s)
{
    // Building a std::string from a null pointer is undefined, and many of these fields are null
    // by default.
    auto text = [](const char *p) { return std::string(p ? p : "(null)"); };
    return std::to_string(s.run_mode) + " " + std::to_string(s.keep_workdir) + std::to_string(s.keep_stdio) +
           std::to_string(s.reopen_on_sighup) + std::to_string(s.use_syslog) + std::to_string(s.restart_enabled) +
           " " + text(s.output_file) + " " + std::to_string(s.output_file_mode) + " " +
           std::to_string(s.output_mask) + " " + text(s.child_pidfile) + " " + text(s.supervisor_pidfile) + " " +
           std::to_string(s.restart_count) + " " + std::to_string(s.restart_delay_secs) + " " + text(s.title) +
           " " + text(s.user) + " " + std::to_string(s.syslog_priority) + " " +
           std::to_string(s.syslog_facility) + " " + text(s.syslog_tag) + " " +
           std::to_string(s.stop_timeout_secs) + std::to_string(s.kill_group) + std::to_string(s.forward_signals) +
           std::to_string(s.foreground) + std::to_string(s.log_timestamps) + std::to_string(s.syslog_each_line) +
           std::to_string(s.syslog_level_prefix) + " " + std::to_string(s.restart_on) + " " +
           std::to_string(s.restart_backoff_secs) + " " + std::to_string(s.restart_stable_secs) + " " +
           std::to_string(s.restart_window_secs) + " " + std::to_string(s.rotation.max_size) + " " +
           std::to_string(s.rotation.age_secs) + " " + std::to_string(s.rotation.keep) + " " +
           std::to_string(s.ready.how) + " " + std::to_string(s.ready.timeout_secs);
}

using LongOptions = std::vector<std::pair<std::string, const char *>>;

// Each prefix of an option of `options` that names it alone among `among`
// must parse as its full name does, after `needed`; returns how many did.
int check_abbreviations(const LongOptions &options, const LongOptions &among, const std::vector<std::string> &needed)
{
    int checked = 0;
    for (const auto &[name, value] : options) {
        if (name == "help" || name == "query")
            continue; // each ends the process or parses apart; see their tests
        // Starts at one letter and includes the full name, so each option is checked at least
        // once.
        for (size_t len = 1; len <= name.size(); len++) {
            std::string prefix = name.substr(0, len);
            int matches = 0;
            for (const auto &[other, unused] : among)
                matches += other.compare(0, len, prefix) == 0;
            // getopt accepts an exact name even when longer ones begin with it. "restart" also
            // begins "restart-count" and "restart-delay", so it matches three of the first
            // options, but is still tested as a full name; "restart-" is skipped.
            if (matches != 1 && prefix != name)
                continue;
            // The needed options come first, so where one of them is also under test, the value
            // given last is the one that counts.
            std::vector<std::string> full = needed, abbreviated = needed;
            full.push_back("--" + name);
            abbreviated.push_back("--" + prefix);
            // The value is a word of its own; null marks an option that takes none, which getopt
            // would refuse to give one.
            if (value) {
                full.push_back(value);
                abbreviated.push_back(value);
            }
            full.push_back("cmd");
            abbreviated.push_back("cmd");
            // getopt resolves the prefix against procward's whole option table, not against
            // `among`. An option outside that list which makes the prefix ambiguous or takes it
            // over therefore shows up here.
            EXPECT_EQ(summary(parse(abbreviated)), summary(parse(full))) << prefix;
            checked++;
        }
    }
    // Callers compare the count with a floor, so a loop that skipped everything does not pass as a
    // success.
    return checked;
}

// The values must be ones the parser accepts, since a refused one ends the process. "help" is not
// parsed by the loop but stays listed because it counts when prefixes are tested for uniqueness.
const LongOptions FIRST_OPTIONS = {
    {"change-dir", nullptr},     {"close-fds", nullptr},        {"sighup", nullptr},
    {"syslog", nullptr},         {"execute-only", nullptr},     {"output-file", "f"},
    {"output-file-mode", "644"}, {"output-mask", "1"},          {"child-pidfile", "c"},
    {"supervisor-pidfile", "s"}, {"restart", nullptr},          {"restart-count", "5"},
    {"restart-delay", "7"},      {"title", "t"},                {"user", "u"},
    {"syslog-priority", "info"}, {"syslog-facility", "local0"}, {"syslog-tag", "g"},
    {"help", nullptr}};

// Options added later must not take an abbreviation that was unique before
// them: scripts may use it.
TEST(CommandLine, AbbreviationsOfTheFirstOptionsKeepTheirMeaning)
{
    // -x -p selects exec-only mode, so that every option's choice of mode
    // shows.
    EXPECT_GT(check_abbreviations(FIRST_OPTIONS, FIRST_OPTIONS, {"-x", "-p", "c"}), 50);
    // Help prints the usage and exits with 0, so its prefixes need a child process rather than a
    // comparison of records.
    for (const char *prefix : {"--h", "--he", "--hel"})
        EXPECT_EXIT(parse_and_die({prefix, "cmd"}), testing::ExitedWithCode(0), "^usage: procward") << prefix;
}

// The same for the long options that came after them, and the prefixes
// that are unique with the options added since are those options' own.
TEST(CommandLine, AbbreviationsOfTheLongOptionsKeepTheirMeaning)
{
    // Holds the options whose unique prefixes are already settled. They are compared among
    // themselves, without the newest ones, so a prefix that a new option spoils is still tried.
    LongOptions before = FIRST_OPTIONS;
    before.insert(before.end(), {{"stop-timeout", "9"},        {"kill-group", nullptr},
                                 {"forward-signals", nullptr}, {"foreground", nullptr},
                                 {"log-timestamps", nullptr},  {"syslog-each-line", nullptr},
                                 {"restart-on", "failure"},    {"restart-backoff", "60"},
                                 {"restart-stable", "30"},     {"restart-window", "20"},
                                 {"query", nullptr},           {"rotate-size", "1M"},
                                 {"rotate-age", "3600"},       {"rotate-keep", "3"},
                                 {"ready", "notify"},          {"ready-timeout", "4"}});
    // Newer options are judged against the full list: "syslog-l" belongs to this one alone, while
    // "syslog-" also begins syslog-tag, syslog-priority and others and is skipped.
    const LongOptions added = {{"syslog-level-prefix", nullptr}};
    LongOptions all = before;
    all.insert(all.end(), added.begin(), added.end());
    // What the options that need another one are given.
    const std::vector<std::string> needed = {"-p", "c", "-o", "o", "-C", "2", "--restart-backoff", "100",
                                             "--rotate-age", "60", "--ready", "exec"};
    // The needed words satisfy the dependent options: -C for the window, a backoff for the stable
    // time, -o and an age for rotate-keep. The backoff of 100 also lies above the delay of 7 that
    // restart-delay gets, as a backoff below the delay is refused.
    int checked = check_abbreviations(before, before, needed);
    checked += check_abbreviations(added, all, needed);
    EXPECT_GT(checked, 150);
}

// A query names the pidfiles as a start does and no command; -x -p alone
// is exec-only, as for a start.
struct QueryCase {
    // The complete arguments after the program name; unlike OptionCase, no command is appended.
    std::vector<std::string> args;
    bool query;
    // Null means the pidfile was not given, which the comparison tells apart from an empty name.
    const char *supervisor_pidfile;
    const char *child_pidfile;
    int run_mode;
};

// The mode follows the same rule as for a start: -x with -p alone is exec-only, but adding -P
// makes it supervising, as in the row with --q. The position of --query and its repetition make no
// difference.
const QueryCase QUERY_CASES[] = {
    {{"--query", "-P", "s"}, true, "s", nullptr, MODE_SUPERVISING},
    {{"--query", "-p", "c"}, true, nullptr, "c", MODE_SUPERVISING},
    {{"-P", "s", "--query", "-p", "c"}, true, "s", "c", MODE_SUPERVISING},
    {{"-x", "-p", "c", "--query"}, true, nullptr, "c", MODE_EXEC_ONLY},
    {{"--q", "-x", "-P", "s", "-p", "c"}, true, "s", "c", MODE_SUPERVISING},
    {{"--query", "--supervisor-pidfile=s", "--child-pidfile", "c"}, true, "s", "c", MODE_SUPERVISING},
    {{"-xp", "c", "--query", "--query"}, true, nullptr, "c", MODE_EXEC_ONLY},
    // Words of the command, or an option's value, are no query.
    {{"-P", "s", "cmd", "--query"}, false, "s", nullptr, MODE_SUPERVISING},
    {{"-P", "--query", "cmd"}, false, "--query", nullptr, MODE_SUPERVISING},
    {{"--", "--query"}, false, nullptr, nullptr, MODE_EXEC_ONLY},
};

TEST(CommandLine, QueryTakesPidfilesAndNoCommand)
{
    for (const auto &c : QUERY_CASES) {
        std::string trace;
        for (auto &a : c.args)
            trace += a + " ";
        // Joins all the words, because many rows start with --query and the first word would not
        // identify the failing one.
        SCOPED_TRACE(trace);
        supervisor_state s = parse(c.args);
        EXPECT_EQ(s.query, c.query);
        EXPECT_EQ(s.run_mode, c.run_mode);
        // EXPECT_STREQ accepts null on both sides and treats null against a string as a failure,
        // so absent pidfiles need no separate branch.
        EXPECT_STREQ(s.supervisor_pidfile, c.supervisor_pidfile);
        EXPECT_STREQ(s.child_pidfile, c.child_pidfile);
        if (c.query) {
            // Without a command there is nothing for the title to default to, so both stay null.
            EXPECT_EQ(s.command_argv, nullptr);
            EXPECT_EQ(s.title, nullptr);
        } else {
            EXPECT_NE(s.command_argv, nullptr);
        }
    }
}

TEST(CommandLine, ParsingStopsAtTheFirstOperand)
{
    // -S after the command belongs to the command: it neither enables syslog nor changes the mode,
    // and it is handed on unread.
    supervisor_state s = parse({"cmd", "-S", "--syslog"});
    EXPECT_EQ(s.run_mode, MODE_EXEC_ONLY);
    EXPECT_FALSE(s.use_syslog);
    EXPECT_STREQ(s.command_argv[1], "-S");

    // "--" lets a command begin with a dash. The command vector then starts after it, so index 0
    // is "-weird", 1 is "arg" and 2 is the closing null.
    s = parse({"--", "-weird", "arg"});
    EXPECT_STREQ(s.command_argv[0], "-weird");
    EXPECT_STREQ(s.title, "-weird");
    EXPECT_EQ(s.command_argv[2], nullptr);
}

TEST(CommandLine, TitleDefaultsToTheCommandAsWritten)
{
    // The path is kept in full; the title is not cut to its last component.
    EXPECT_STREQ(parse({"/usr/bin/env", "x"}).title, "/usr/bin/env");
}

TEST(CommandLine, SyslogNamesAreExactAndCaseSensitive)
{
    // Several names share a code: err and error, warn and warning, emerg and panic.
    const std::pair<const char *, int> priorities[] = {{"alert", 1}, {"crit", 2},  {"debug", 7}, {"emerg", 0},
                                                       {"err", 3},   {"error", 3}, {"info", 6},  {"none", 16},
                                                       {"notice", 5}, {"panic", 0}, {"warn", 4}, {"warning", 4}};
    for (auto [name, code] : priorities)
        EXPECT_EQ(lookup_syslog_name(syslog_priority_table, name), code) << name;
    // A facility code is its number times 8, which leaves the low three bits for the priority:
    // local7 is 23 * 8 = 184. "security" is 13 * 8 = 104, a facility of its own and not another
    // name for auth as in glibc's header.
    const std::pair<const char *, int> facilities[] = {
        {"auth", 32},    {"authpriv", 80}, {"console", 112}, {"cron", 72},      {"daemon", 24},  {"ftp", 88},
        {"kern", 0},     {"lpr", 48},      {"mail", 16},     {"mark", 192},     {"news", 56},    {"ntp", 96},
        {"security", 104}, {"syslog", 40}, {"user", 8},      {"uucp", 64},      {"local0", 128}, {"local1", 136},
        {"local2", 144}, {"local3", 152},  {"local4", 160},  {"local5", 168},   {"local6", 176}, {"local7", 184}};
    for (auto [name, code] : facilities)
        EXPECT_EQ(lookup_syslog_name(syslog_facility_table, name), code) << name;
    // Wrong case, a shortened name, a longer one, the empty string and a trailing space must all
    // miss. The miss value is -1 because 0 is a real code, that of "kern" and "emerg".
    for (const char *name : {"LOCAL0", "local", "local00", "", "daemon "})
        EXPECT_EQ(lookup_syslog_name(syslog_facility_table, name), -1) << name;
    for (const char *name : {"Notice", "notic", "warnings"})
        EXPECT_EQ(lookup_syslog_name(syslog_priority_table, name), -1) << name;
}

TEST(CommandLine, SyslogDefaultsAreRowsOfTheTables)
{
    // -S alone picks neither priority nor facility, so the numbers set by init_supervisor_state
    // are what is compared with the names here.
    supervisor_state s = parse({"-S", "cmd"});
    EXPECT_STREQ(s.syslog_tag, "procward");
    EXPECT_EQ(s.syslog_facility, lookup_syslog_name(syslog_facility_table, "daemon"));
    EXPECT_EQ(s.syslog_priority, lookup_syslog_name(syslog_priority_table, "notice"));
}

// Faults: status and the message on standard error, the first fault winning.
struct FaultCase {
    // Everything after the program name, including the command if the case has one.
    std::vector<std::string> args;
    // Exit status expected from the child process.
    int status;
    // Searched for within standard error, so a pattern without anchors accepts text around it; ^
    // and $ together demand that nothing else was printed.
    const char *stderr_regex;
};

// The brackets are escaped because this is used as a regular expression.
const char USAGE_START[] = "usage: procward \\[-cfHrSx\\]";

// Without --query the status tells the kind of fault: 1 for usage errors, 4 for a syslog priority,
// 5 for a facility, 6 for other bad values or combinations. Faults in single values are met in
// argument order, so -h before -m 9 gives help with 0, while -m 9 before -h gives 6. Rules between
// options do not depend on order: a delay of 10 with a backoff of 9 fails either way round. A
// missing command is reported ahead of a missing -o.
const FaultCase FAULT_CASES[] = {
    {{}, 1, USAGE_START},
    {{"-S"}, 1, USAGE_START},
    {{"-x"}, 1, USAGE_START},
    {{"-h"}, 0, USAGE_START},
    {{"--help", "cmd"}, 0, USAGE_START},
    {{"-h", "-m", "9", "cmd"}, 0, USAGE_START},
    {{"-m", "9", "-h", "cmd"}, 6, "^procward: unrecognized listening mask: too large\n$"},
    {{"-Z", "cmd"}, 1, "invalid option -- 'Z'\nusage: procward"},
    {{"--bogus", "cmd"}, 1, "unrecognized option '--bogus'\nusage: procward"},
    {{"cmd", "-o"}, 0, ""}, // the command's own argument: not a fault (checked apart)
    {{"-o"}, 1, "option requires an argument -- 'o'\nusage: procward"},
    {{"-m", "4", "cmd"}, 6, "^procward: unrecognized listening mask: too large\n$"},
    {{"-m", "-1", "cmd"}, 6, "^procward: unrecognized listening mask: too small\n$"},
    {{"-m", "x", "cmd"}, 6, "^procward: unrecognized listening mask: invalid\n$"},
    {{"-C", "129", "cmd"}, 6, "^procward: invalid restart count: too large\n$"},
    {{"-C", "", "cmd"}, 6, "^procward: invalid restart count: invalid\n$"},
    {{"-R", "0", "cmd"}, 6, "^procward: invalid restart delay: too small\n$"},
    {{"-R", "31536001", "cmd"}, 6, "^procward: invalid restart delay: too large\n$"},
    {{"-M", "bogus", "cmd"}, 6, "^procward: unrecognized output file mode: bogus\n$"},
    {{"-l", "LOCAL0", "cmd"}, 5, "^procward: unrecognized syslog facility\n$"},
    {{"-s", "Notice", "cmd"}, 4, "^procward: unrecognized syslog priority\n$"},
    {{"-x", "cmd"}, 6, "^procward: -x is not allowed without -p\n$"},
    {{"-s", "bad", "-l", "bad", "cmd"}, 4, "^procward: unrecognized syslog priority\n$"},
    {{"-l", "bad", "-s", "bad", "cmd"}, 5, "^procward: unrecognized syslog facility\n$"},
    {{"-x", "-m", "7", "cmd"}, 6, "listening mask"},
    {{"--stop-timeout", "0", "cmd"}, 6, "^procward: invalid stop timeout: too small\n$"},
    {{"--stop-timeout", "86401", "cmd"}, 6, "^procward: invalid stop timeout: too large\n$"},
    {{"--stop-timeout", "-1", "cmd"}, 6, "^procward: invalid stop timeout: too small\n$"},
    {{"--stop-timeout=5s", "cmd"}, 6, "^procward: invalid stop timeout: invalid\n$"},
    {{"--stop-timeout"}, 1, "option '--stop-timeout' requires an argument\nusage: procward"},
    {{"--kill-group=1", "cmd"}, 1, "option '--kill-group' doesn't allow an argument\nusage: procward"},
    {{"--restart-on", "sometimes", "cmd"}, 6, "^procward: invalid restart condition: sometimes\n$"},
    {{"--restart-on", "Failure", "cmd"}, 6, "^procward: invalid restart condition: Failure\n$"},
    {{"--restart-backoff", "0", "cmd"}, 6, "^procward: invalid restart backoff: too small\n$"},
    {{"--restart-backoff", "31536001", "cmd"}, 6, "^procward: invalid restart backoff: too large\n$"},
    {{"-R", "10", "--restart-backoff", "9", "cmd"}, 6, "^procward: invalid restart backoff: below the restart delay\n$"},
    {{"--restart-backoff", "9", "-R", "10", "cmd"}, 6, "^procward: invalid restart backoff: below the restart delay\n$"},
    {{"--restart-stable", "5", "cmd"}, 6, "^procward: invalid restart stable time: needs --restart-backoff\n$"},
    {{"--restart-backoff", "9", "--restart-stable", "x", "cmd"}, 6, "^procward: invalid restart stable time: invalid\n$"},
    {{"--restart-window", "60", "cmd"}, 6, "^procward: invalid restart window: needs -C\n$"},
    {{"-C", "1", "--restart-window", "0", "cmd"}, 6, "^procward: invalid restart window: too small\n$"},
    {{"--restart-", "1", "cmd"}, 1, "option '--restart-' is ambiguous"},
    {{"-o", "f", "--rotate-size", "8191", "cmd"}, 6, "^procward: invalid rotate size: too small\n$"},
    {{"-o", "f", "--rotate-size", "1025G", "cmd"}, 6, "^procward: invalid rotate size: too large\n$"},
    {{"-o", "f", "--rotate-size", "64KB", "cmd"}, 6, "^procward: invalid rotate size: invalid\n$"},
    {{"-o", "f", "--rotate-age", "59", "cmd"}, 6, "^procward: invalid rotate age: too small\n$"},
    {{"-o", "f", "--rotate-age", "31536001", "cmd"}, 6, "^procward: invalid rotate age: too large\n$"},
    {{"-o", "f", "--rotate-age", "1h", "cmd"}, 6, "^procward: invalid rotate age: invalid\n$"},
    {{"-o", "f", "--rotate-keep", "-1", "--rotate-size", "1M", "cmd"}, 6, "^procward: invalid rotate keep: too small\n$"},
    {{"-o", "f", "--rotate-keep", "100001", "cmd"}, 6, "^procward: invalid rotate keep: too large\n$"},
    {{"--rotate-size", "1M", "cmd"}, 6, "^procward: invalid rotate size: needs -o\n$"},
    {{"--rotate-age", "60", "-S", "cmd"}, 6, "^procward: invalid rotate age: needs -o\n$"},
    {{"--rotate-keep", "5", "cmd"}, 6, "^procward: invalid rotate keep: needs -o\n$"},
    {{"-o", "f", "--rotate-keep", "5", "cmd"}, 6,
     "^procward: invalid rotate keep: needs --rotate-size or --rotate-age\n$"},
    {{"--rotate-size", "1M"}, 1, "^usage: procward"},
    {{"--ro", "1M", "-o", "f", "cmd"}, 1, "option '--ro' is ambiguous"},
    {{"--query", "-P", "s", "--rotate-size", "1M"}, 4, "--query takes no other option"},
    {{"--ready", "ready", "cmd"}, 6, "^procward: invalid ready mode: ready\n$"},
    {{"--ready", "Exec", "cmd"}, 6, "^procward: invalid ready mode: Exec\n$"},
    {{"--ready", "fd", "cmd"}, 6, "^procward: invalid ready mode: fd\n$"},
    {{"--ready", "", "cmd"}, 6, "^procward: invalid ready mode: \n$"},
    {{"--ready", "fd:2", "cmd"}, 6, "^procward: invalid ready descriptor: too small\n$"},
    {{"--ready", "fd:1024", "cmd"}, 6, "^procward: invalid ready descriptor: too large\n$"},
    {{"--ready", "fd:", "cmd"}, 6, "^procward: invalid ready descriptor: invalid\n$"},
    {{"--ready", "fd:3x", "cmd"}, 6, "^procward: invalid ready descriptor: invalid\n$"},
    {{"--ready", "exec", "--ready-timeout", "0", "cmd"}, 6, "^procward: invalid ready timeout: too small\n$"},
    {{"--ready", "exec", "--ready-timeout", "86401", "cmd"}, 6, "^procward: invalid ready timeout: too large\n$"},
    {{"--ready", "exec", "--ready-timeout", "5s", "cmd"}, 6, "^procward: invalid ready timeout: invalid\n$"},
    {{"--ready-timeout", "5", "cmd"}, 6, "^procward: invalid ready timeout: needs --ready\n$"},
    {{"--ready"}, 1, "option '--ready' requires an argument\nusage: procward"},
    {{"--rea", "exec", "cmd"}, 1, "option '--rea' is ambiguous"},
    {{"--ready", "exec", "--query", "-P", "s"}, 4, "--query takes no other option"},
    // With --query every fault is "unknown" to an init script, wherever
    // --query stands.
    {{"--query"}, 4, "^usage: procward"},
    {{"--query", "-x"}, 4, "^usage: procward"},
    {{"--query", "-P", "s", "cmd"}, 4, "^usage: procward"},
    {{"--query", "-P"}, 4, "option requires an argument -- 'P'\nusage: procward"},
    {{"--query", "--child-pidfile"}, 4, "option '--child-pidfile' requires an argument\nusage: procward"},
    {{"--query", "-P", "s", "--bogus"}, 4, "unrecognized option '--bogus'\nusage: procward"},
    {{"-Z", "--query", "-P", "s"}, 4, "invalid option -- 'Z'\nusage: procward"},
    {{"--query=1", "-P", "s"}, 4, "option '--query' doesn't allow an argument\nusage: procward"},
    {{"--query", "-x", "-P", "s"}, 4, "^procward: -x is not allowed without -p\n$"},
    {{"-m", "9", "--query", "-P", "s"}, 4, "^procward: --query takes no other option than -P, -p and -x\nusage: procward"},
    {{"--query", "-P", "s", "-o", "log"}, 4, "^procward: --query takes no other option than -P, -p and -x\nusage: procward"},
    {{"--query", "--foreground", "-P", "s"}, 4, "--query takes no other option"},
    {{"--query", "-h"}, 0, "^usage: procward"},
};

TEST(CommandLineDeathTest, FaultsEndWithTheirStatusAndMessage)
{
    // In this style the child starts the test program afresh and runs this test up to its own
    // case, so the loop has to reach the cases in the same order on every run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto &c : FAULT_CASES) {
        // Skips the row that is no fault. Help also exits with 0 but has a pattern, so both
        // conditions are needed; run here, the skipped row would parse normally and exit with 100.
        if (c.status == 0 && c.stderr_regex[0] == '\0')
            continue;
        std::string trace;
        for (auto &a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        EXPECT_EXIT(parse_and_die(c.args), testing::ExitedWithCode(c.status), c.stderr_regex);
    }
}

TEST(CommandLineDeathTest, UsageTextIsExact)
{
    // A regular expression, so literal brackets, dots and parentheses are escaped. The group with
    // {17} stands for the option lines between --change-dir and --syslog-tag, whose wording is not
    // checked here. A new option changes the tail, which the closing $ pins to the end of the
    // output.
    const char *expected =
        "usage: procward \\[-cfHrSx\\] \\[-p child_pidfile\\] \\[-P supervisor_pidfile\\]\n"
        "              \\[-u user\\] \\[-o output_file\\] \\[-M output_file_mode\\] \\[-t title\\]\n"
        "              \\[-l syslog_facility\\] \\[-s syslog_priority\\]\n"
        "              \\[-T syslog_tag\\] \\[-m output_mask\\] \\[-R restart_delay_secs\\]\n"
        "              \\[-C restart_count\\]\n"
        "command arguments \\.\\.\\.\n"
        "  --change-dir         -c         Change the current working directory to root\n"
        "(.*\n){17}"
        "  --syslog-tag         -T <tag>   Set syslog tag\n"
        "  --help               -h         Show this help\n"
        "  --stop-timeout          <N>     Send SIGKILL if child outlives SIGTERM N sec\n"
        "  --kill-group                    Run child in own process group, signal group\n"
        "  --forward-signals               Pass INT QUIT USR1 USR2 WINCH HUP to child\n"
        "  --foreground                    Supervise in the foreground, exit as the child\n"
        "  --log-timestamps                Begin lines in file/stdout with the UTC time\n"
        "  --syslog-each-line              Send each line as a syslog message of its own\n"
        "  --syslog-level-prefix           Send lines that begin <N> at syslog priority N\n"
        "  --restart-on            <when>  Restart always, on failure or on a signal only\n"
        "  --restart-backoff       <max>   Double the delay after each quick end, to max\n"
        "  --restart-stable        <N>     A run of N sec resets the backoff \\(def\\. max\\)\n"
        "  --restart-window        <N>     Count the -C restarts of the last N sec only\n"
        "  --query                         Tell from -P/-p whether it runs \\(LSB status\\)\n"
        "  --rotate-size           <size>  Rotate -o before it grows past size \\(K, M, G\\)\n"
        "  --rotate-age            <N>     Rotate -o at each N-second period \\(UTC\\)\n"
        "  --rotate-keep           <N>     Keep the newest N rotated files \\(def\\. 10\\)\n"
        "  --ready                 <how>   Wait until ready \\(exec, fd:N, notify\\) or fail\n"
        "  --ready-timeout         <N>     Fail the start if not ready within N sec\n$";
    // print_usage ends the process with the status it is given, hence the child process. The text
    // is matched on standard error, where it goes even for status 0.
    EXPECT_EXIT(print_usage(0), testing::ExitedWithCode(0), std::string("^") + expected);
}

} // namespace
