/*
 * Turns argv into the settings of a supervisor_state, or ends the process with a message or the
 * usage text and a status that tells the kind of fault. getopt_long reads the line twice with the
 * same tables: query_requested first learns whether this is a query, then parse_command_line
 * stores each option in the state. Rules that tie options together wait until that second pass is
 * over, because options may come in any order. A query leaves by a shorter way, without a command
 * and without those restart and rotation checks. Options that need procward to stay beside the
 * child set run_mode to MODE_SUPERVISING, and no option here sets another mode.
 */
#include "procward/command_line.h"

#include "host/setmode.h"
#include "host/strtonum.h"
#include "procward/exit_status.h"
#include "procward/restart_policy.h"
#include "procward/rotation.h"

#include <err.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The leading "+" stops parsing at the first operand: options after the
// command name belong to the command.
constexpr const char SHORT_OPTIONS[] = "+cfHSxp:P:ru:o:M:s:l:t:m:R:T:C:h";

// Long options without a letter of their own, numbered past every character.
constexpr int OPTION_STOP_TIMEOUT = 256;
// The numbers need no order and may have gaps, but each must be unique: getopt_long returns it and
// the switch in parse_command_line has nothing else to tell the options by.
constexpr int OPTION_KILL_GROUP = 257;
constexpr int OPTION_FORWARD_SIGNALS = 258;
constexpr int OPTION_LOG_TIMESTAMPS = 260;
constexpr int OPTION_SYSLOG_EACH_LINE = 261;
constexpr int OPTION_SYSLOG_LEVEL_PREFIX = 262;
constexpr int OPTION_FOREGROUND = 264;
constexpr int OPTION_RESTART_ON = 270;
constexpr int OPTION_RESTART_BACKOFF = 271;
constexpr int OPTION_RESTART_STABLE = 272;
constexpr int OPTION_RESTART_WINDOW = 273;
constexpr int OPTION_QUERY = 274;
constexpr int OPTION_ROTATE_SIZE = 290;
constexpr int OPTION_ROTATE_AGE = 291;
constexpr int OPTION_ROTATE_KEEP = 292;
constexpr int OPTION_READY = 280;
constexpr int OPTION_READY_TIMEOUT = 281;

// A row of getopt_long's table with its name held, not pointed to: a table
// of pointers would be relocated at every start, and its page, written then,
// stays the supervisor's own for all its life. getopt_long gets a table of
// pointers made on the stack (getopt_table) for the parse alone.
struct held_option {
    // The longest name, syslog-level-prefix, takes 19 characters and the terminator, so 24 leaves
    // room. A name of more than 23 characters does not compile.
    char name[24];
    int has_arg;
    // Null in all rows, which makes getopt_long return val; with a pointer here it would store val
    // there and return 0, which the switch has no case for.
    int *flag;
    // For an option that also has a letter this is the letter, so that both spellings reach the
    // same case.
    int val;
};

// A new long option needs a number or letter, a row here, a case in parse_command_line and a line
// in USAGE_TEXT. A query refuses it until query_takes names it too.
constexpr struct held_option long_option_table[] = {
    {"change-dir", no_argument, nullptr, 'c'},
    {"close-fds", no_argument, nullptr, 'f'},
    {"sighup", no_argument, nullptr, 'H'},
    {"syslog", no_argument, nullptr, 'S'},
    {"execute-only", no_argument, nullptr, 'x'},
    {"output-file", required_argument, nullptr, 'o'},
    {"output-file-mode", required_argument, nullptr, 'M'},
    {"output-mask", required_argument, nullptr, 'm'},
    {"child-pidfile", required_argument, nullptr, 'p'},
    {"supervisor-pidfile", required_argument, nullptr, 'P'},
    {"restart", no_argument, nullptr, 'r'},
    {"restart-count", required_argument, nullptr, 'C'},
    {"restart-delay", required_argument, nullptr, 'R'},
    {"title", required_argument, nullptr, 't'},
    {"user", required_argument, nullptr, 'u'},
    {"syslog-priority", required_argument, nullptr, 's'},
    {"syslog-facility", required_argument, nullptr, 'l'},
    {"syslog-tag", required_argument, nullptr, 'T'},
    {"help", no_argument, nullptr, 'h'},
    {"stop-timeout", required_argument, nullptr, OPTION_STOP_TIMEOUT},
    {"kill-group", no_argument, nullptr, OPTION_KILL_GROUP},
    {"forward-signals", no_argument, nullptr, OPTION_FORWARD_SIGNALS},
    {"foreground", no_argument, nullptr, OPTION_FOREGROUND},
    {"log-timestamps", no_argument, nullptr, OPTION_LOG_TIMESTAMPS},
    {"syslog-each-line", no_argument, nullptr, OPTION_SYSLOG_EACH_LINE},
    // "syslog-l" named nothing before: no abbreviation changes its meaning.
    {"syslog-level-prefix", no_argument, nullptr, OPTION_SYSLOG_LEVEL_PREFIX},
    // None starts "restart-c" or "restart-d": those abbreviations keep
    // meaning -C and -R.
    {"restart-on", required_argument, nullptr, OPTION_RESTART_ON},
    {"restart-backoff", required_argument, nullptr, OPTION_RESTART_BACKOFF},
    {"restart-stable", required_argument, nullptr, OPTION_RESTART_STABLE},
    {"restart-window", required_argument, nullptr, OPTION_RESTART_WINDOW},
    {"query", no_argument, nullptr, OPTION_QUERY},
    // No earlier option starts "ro": no abbreviation changes its meaning.
    {"rotate-size", required_argument, nullptr, OPTION_ROTATE_SIZE},
    {"rotate-age", required_argument, nullptr, OPTION_ROTATE_AGE},
    {"rotate-keep", required_argument, nullptr, OPTION_ROTATE_KEEP},
    {"ready", required_argument, nullptr, OPTION_READY},
    {"ready-timeout", required_argument, nullptr, OPTION_READY_TIMEOUT},
};

// Counts the rows without the ending one; a table for getopt_long therefore needs
// LONG_OPTION_COUNT + 1 places.
constexpr size_t LONG_OPTION_COUNT = sizeof(long_option_table) / sizeof(long_option_table[0]);

// getopt_long's table of long_option_table, ended by a row of zeros.
void getopt_table(struct option *table)
{
    // The copied name pointers lead into the static table, so they stay valid; just the rows
    // themselves live on the caller's stack.
    for (size_t i = 0; i < LONG_OPTION_COUNT; i++)
        table[i] = {long_option_table[i].name, long_option_table[i].has_arg, long_option_table[i].flag,
                    long_option_table[i].val};
    // getopt_long has no count to go by and stops at this row; without it the search for an
    // unknown name would run past the array.
    table[LONG_OPTION_COUNT] = {};
}

// An array and not a pointer, because print_usage takes the length from sizeof.
constexpr const char USAGE_TEXT[] =
    "usage: procward [-cfHrSx] [-p child_pidfile] [-P supervisor_pidfile]\n"
    "              [-u user] [-o output_file] [-M output_file_mode] [-t title]\n"
    "              [-l syslog_facility] [-s syslog_priority]\n"
    "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
    "              [-C restart_count]\n"
    "command arguments ...\n"
    "  --change-dir         -c         Change the current working directory to root\n"
    "  --close-fds          -f         Set stdin, stdout, stderr to /dev/null\n"
    "  --sighup             -H         Close and re-open output file on SIGHUP\n"
    "  --syslog             -S         Send output to syslog\n"
    "  --execute-only       -x         Do not supervise child process when using -p\n"
    "  --output-file        -o <file>  Append output of the child process to file\n"
    "  --output-file-mode   -M <mode>  Output file mode of the child process\n"
    "  --output-mask        -m <mask>  What to send to syslog/file\n"
    "                                  1=stdout, 2=stderr, 3=both\n"
    "  --child-pidfile      -p <file>  Write PID of the child process to file\n"
    "  --supervisor-pidfile -P <file>  Write PID of the supervisor process to file\n"
    "  --restart            -r         Restart child if it terminates (1 sec delay)\n"
    "  --restart-count      -C <N>     Restart child at most N times, then exit\n"
    "  --restart-delay      -R <N>     Restart child if it terminates after N sec\n"
    "  --title              -t <title> Set the title of the supervisor process\n"
    "  --user               -u <user>  Drop privileges, run as given user\n"
    "  --syslog-priority    -s <prio>  Set syslog priority\n"
    "  --syslog-facility    -l <flty>  Set syslog facility\n"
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
    "  --restart-stable        <N>     A run of N sec resets the backoff (def. max)\n"
    "  --restart-window        <N>     Count the -C restarts of the last N sec only\n"
    "  --query                         Tell from -P/-p whether it runs (LSB status)\n"
    "  --rotate-size           <size>  Rotate -o before it grows past size (K, M, G)\n"
    "  --rotate-age            <N>     Rotate -o at each N-second period (UTC)\n"
    "  --rotate-keep           <N>     Keep the newest N rotated files (def. 10)\n"
    "  --ready                 <how>   Wait until ready (exec, fd:N, notify) or fail\n"
    "  --ready-timeout         <N>     Fail the start if not ready within N sec\n";

// The upper bound of -C; the lower one is 0, which is a valid limit and differs from no -C at all,
// held as a negative count.
constexpr long long MAX_RESTART_COUNT = 128;
// Also bounds the backoff, the stable time and the window, so a sum or product made of these
// values has to allow for a year in seconds.
constexpr long long MAX_RESTART_DELAY = 31536000; // 365 days
// Bit 1 is standard output and bit 2 standard error, as attach_child_output tests them; 3 is both.
constexpr long long MAX_OUTPUT_MASK = 3;
// The ready timeout shares this bound.
constexpr long long MAX_STOP_TIMEOUT = 86400; // a day

// -r, and every restart option, which implies it: supervise mode.
void enable_restarts(struct supervisor_state *state)
{
    // Called by -r, -R and the --restart-on, --restart-backoff, --restart-stable and
    // --restart-window cases. -C does not come through here.
    state->restart_enabled = true;
    state->run_mode = MODE_SUPERVISING;
}

// -p without -x selects supervise mode; -x needs -p, or procward ends with
// `status`.
void apply_execute_only(struct supervisor_state *state, bool execute_only, int status)
{
    // Can be decided only after the parse, since -x may stand before or after -p.
    if (state->child_pidfile != nullptr) {
        // With -x the mode is left as the other options set it, so -x -p file -r still supervises.
        if (!execute_only)
            state->run_mode = MODE_SUPERVISING;
    } else if (execute_only) {
        // The status comes from the caller because a query must end with its own "unknown" here,
        // where a start reports a bad value.
        errx(status, "-x is not allowed without -p");
    }
}

// Values that only make sense together, checked once all options are read.
void check_restart_policy(const struct supervisor_state *state)
{
    // Zero stands for "not given", as the option takes no value below 1. The backoff is the
    // ceiling of a delay that starts at -R: -R 10 with a backoff of 5 is refused, while 10 with 10
    // passes.
    if (state->restart_backoff_secs > 0 && state->restart_backoff_secs < state->restart_delay_secs)
        errx(STATUS_BAD_VALUE, "invalid restart backoff: below the restart delay");
    // The stable time decides when the backoff is reset, so without a backoff it would have
    // nothing to act on.
    if (state->restart_stable_secs > 0 && state->restart_backoff_secs == 0)
        errx(STATUS_BAD_VALUE, "invalid restart stable time: needs --restart-backoff");
    // A negative count means that -C was not given. -C 0 passes this test.
    if (state->restart_window_secs > 0 && state->restart_count < 0)
        errx(STATUS_BAD_VALUE, "invalid restart window: needs -C");
}

// The rotation options rotate the output file, and keep alone rotates
// nothing.
void check_rotation(const struct supervisor_state *state)
{
    // Either trigger, size or age, sets `on`; keep sets just keep_given, so the two flags tell a
    // useless keep from no rotation option at all.
    const struct output_rotation *rotation = &state->rotation;
    if (!rotation->on && !rotation->keep_given)
        return;
    // The message names one option even when several were given: size before age before keep.
    if (state->output_file == nullptr)
        errx(STATUS_BAD_VALUE, "invalid rotate %s: needs -o",
             rotation->max_size > 0 ? "size" : rotation->age_secs > 0 ? "age" : "keep");
    // Reached with -o present and keep as the sole rotation option. Without -o, the same
    // --rotate-keep 3 has already ended above with "needs -o".
    if (!rotation->on)
        errx(STATUS_BAD_VALUE, "invalid rotate keep: needs --rotate-size or --rotate-age");
}

// An init script takes every status of a query for an answer, so a query's
// faults must end with "unknown" wherever --query stands on the line: it is
// looked for before any option takes effect, by the same parser, so that an
// option's value or the command's own words are not taken for it.
bool query_requested(int argc, char **argv, const struct option *table)
{
    // Sticky: once seen, later options do not clear it, and an unknown option does not end the
    // scan either.
    bool query = false;
    int saved_opterr = opterr;
    // Silent, because the main parse meets the same bad options again and would print each message
    // a second time.
    opterr = 0;
    int ch;
    // For `-o --query` the word is the value of -o, and in `cmd --query` the scan has stopped at
    // cmd: neither makes a query. With --query=value getopt_long returns '?' and leaves the
    // option's number in optopt, so even this misuse ends with the query's status.
    while ((ch = getopt_long(argc, argv, SHORT_OPTIONS, table, nullptr)) != -1)
        query = query || ch == OPTION_QUERY || (ch == '?' && optopt == OPTION_QUERY); // --query=value
    opterr = saved_opterr;
    // Zero rather than 1 makes glibc and musl reset their hidden scan position as well, so the
    // main parse begins afresh at the first argument.
    optind = 0;
    return query;
}

// A query reads the pidfiles named as a start would name them; what only
// changes how a command runs has no meaning for it and is refused.
bool query_takes(int ch)
{
    // A '?' is not in the list, so a misspelt option in a query is refused by the same test as an
    // option that has no meaning for it.
    return ch == 'P' || ch == 'p' || ch == 'x' || ch == 'h' || ch == OPTION_QUERY;
}

// HOW of --ready=HOW: "exec", "notify" or "fd:N" with N from READY_FD_MIN
// to READY_FD_MAX. False when it is none of them; for a bad N, *number_error
// is the reason as strtonum gives it ("too small", ...), null when the word
// itself is unknown.
bool parse_ready_how(const char *text, struct readiness *ready, const char **number_error)
{
    *number_error = nullptr;
    // Whole words are compared, so "execute" is no match. The state is written only on success: a
    // refused text leaves `ready` as it was.
    if (strcmp(text, "exec") == 0) {
        ready->how = READY_EXEC;
        return true;
    }
    if (strcmp(text, "notify") == 0) {
        ready->how = READY_NOTIFY;
        return true;
    }
    if (strncmp(text, "fd:", 3) != 0)
        return false;
    // The number starts after the three characters of "fd:". An empty rest, as in "fd:" alone, is
    // reported as "invalid" by strtonum, not as an unknown word.
    int number = static_cast<int>(strtonum(text + 3, READY_FD_MIN, READY_FD_MAX, number_error));
    if (*number_error != nullptr)
        return false;
    // A later --ready=exec changes `how` but leaves fd_number behind, so the number means
    // something only while `how` is READY_FD.
    ready->how = READY_FD;
    ready->fd_number = number;
    return true;
}

// A whole number in [min, max], or the end of procward with "invalid WHAT"
// and what is wrong with it.
int number_value(const char *text, long long min, long long max, const char *what)
{
    const char *errstr = nullptr;
    long long value = strtonum(text, min, max, &errstr);
    // errx does not return, so callers can store the result without a check of their own.
    if (errstr != nullptr)
        errx(STATUS_BAD_VALUE, "invalid %s: %s", what, errstr);
    // The bounds passed must fit an int for this cast to keep the value; the largest one defined
    // in this file is 31536000.
    return static_cast<int>(value);
}

} // namespace

// The codes are facility numbers shifted left past the three priority bits: daemon is 3 * 8 = 24
// and local7 is 23 * 8 = 184. A priority can then be ORed in, as 24 | 3 = 27 for daemon and err.
// The last row, with an empty name and -1, ends the search.
const struct syslog_name syslog_facility_table[] = {
    {"auth", 32},     {"authpriv", 80}, {"console", 112}, {"cron", 72},    {"daemon", 24},
    {"ftp", 88},      {"kern", 0},      {"lpr", 48},      {"mail", 16},    {"mark", 192},
    {"news", 56},     {"ntp", 96},      {"security", 104}, {"syslog", 40}, {"user", 8},
    {"uucp", 64},     {"local0", 128},  {"local1", 136},  {"local2", 144}, {"local3", 152},
    {"local4", 160},  {"local5", 168},  {"local6", 176},  {"local7", 184}, {"", -1},
};

// Smaller is more urgent, from 0 to 7. Several words share a code, such as err and error. A code
// of -1 would be taken for an unknown name.
const struct syslog_name syslog_priority_table[] = {
    {"alert", 1}, {"crit", 2},   {"debug", 7},  {"emerg", 0},  {"err", 3},  {"error", 3},
    {"info", 6},  {"none", SYSLOG_PRIORITY_NONE}, {"notice", 5}, {"panic", 0}, {"warn", 4},
    {"warning", 4}, {"", -1},
};

// Finds a name by exact, case-sensitive comparison. The loop stops at the match or at the ending
// row, and both ways the row it stands on holds the answer; thus an unknown or empty name gives
// -1. A table without that ending row would be read past its end.
int lookup_syslog_name(const struct syslog_name *table, const char *name)
{
    for (; table->name[0] != '\0'; table++)
        if (strcmp(table->name, name) == 0)
            break;
    return table->code;
}

void print_usage(int status)
{
    // One less than the array's size leaves out the terminating NUL. The text goes to standard
    // error for -h too.
    fwrite(USAGE_TEXT, 1, sizeof(USAGE_TEXT) - 1, stderr);
    // Callers rely on this never returning: after print_usage they have neither a break nor a
    // return.
    exit(status);
}

// Fills `state` from argv. Fields no option names keep what the caller put there, so the defaults
// must be set before the call. File names, user, title and tag are kept as pointers into argv,
// which therefore has to outlive the state. When an option with a value is repeated, the last one
// counts.
void parse_command_line(int argc, char **argv, struct supervisor_state *state)
{
    bool execute_only = false;
    // Needs no starting value: strtonum and parse_ready_how write it on success as well as on
    // failure.
    const char *errstr;
    void *mode_set;
    int code;
    int ch;

    // One row more than the named options, for the zeros that end it.
    struct option table[LONG_OPTION_COUNT + 1];
    getopt_table(table);
    // Has to come before the loop: from the first option on, the kind of run decides which status
    // a fault ends with.
    state->query = query_requested(argc, argv, table);
    while ((ch = getopt_long(argc, argv, SHORT_OPTIONS, table, nullptr)) != -1) {
        if (state->query && !query_takes(ch)) {
            // For '?' getopt_long has already printed its own message.
            if (ch != '?')
                warnx("--query takes no other option than -P, -p and -x");
            print_usage(STATUS_QUERY_UNKNOWN);
        }
        switch (ch) {
        case 'c':
            // From now on a command such as ./run.sh has to be looked up from the starting
            // directory, which command_needs_start_dir tells from this field.
            state->keep_workdir = 0;
            break;
        case 'f':
            state->keep_stdio = 0;
            break;
        case 'H':
            state->reopen_on_sighup = true;
            break;
        case 'S':
            state->use_syslog = true;
            // Output reaches procward through the pipe that launch_child's child is wired to;
            // exec_command by itself redirects nothing. That is why the output options select
            // supervise mode.
            state->run_mode = MODE_SUPERVISING;
            break;
        case 'x':
            // Just noted here; apply_execute_only settles it when -p is known.
            execute_only = true;
            break;
        case 'o':
            state->output_file = optarg;
            state->run_mode = MODE_SUPERVISING;
            break;
        case 'M':
            mode_set = setmode(optarg);
            if (mode_set == nullptr)
                errx(STATUS_BAD_VALUE, "unrecognized output file mode: %s", optarg);
            // The start is mode 0, so symbolic modes build up from no permissions: u+rw,g+r gives
            // 0640 and g-w gives 0. A clause without a class is limited by the umask: +r under 027
            // gives 0440.
            state->output_file_mode = getmode(mode_set, 0);
            // setmode hands over one heap block, and the resulting mode no longer depends on it.
            free(mode_set);
            break;
        case 'm':
            // 0 is accepted and redirects neither stream; 2 sends standard error to the pipe and
            // leaves standard output alone.
            state->output_mask = static_cast<int>(strtonum(optarg, 0, MAX_OUTPUT_MASK, &errstr));
            if (errstr != nullptr)
                errx(STATUS_BAD_VALUE, "unrecognized listening mask: %s", errstr);
            break;
        case 'p':
            // Sets no mode yet, unlike -P: whether -p supervises depends on -x.
            state->child_pidfile = optarg;
            break;
        case 'P':
            state->supervisor_pidfile = optarg;
            state->run_mode = MODE_SUPERVISING;
            break;
        case 'r':
            enable_restarts(state);
            break;
        case 'C':
            // A limit alone turns on neither restarts nor supervise mode; -r or another restart
            // option does that.
            state->restart_count = number_value(optarg, 0, MAX_RESTART_COUNT, "restart count");
            break;
        case 'R':
            state->restart_delay_secs = number_value(optarg, 1, MAX_RESTART_DELAY, "restart delay");
            enable_restarts(state);
            break;
        case 't':
            state->title = optarg;
            break;
        case 'u':
            state->user = optarg;
            break;
        case 's':
            code = lookup_syslog_name(syslog_priority_table, optarg);
            if (code == -1)
                errx(STATUS_BAD_PRIORITY, "unrecognized syslog priority");
            // Setting a priority, facility or tag turns syslog on by itself, without -S.
            state->syslog_priority = code;
            state->use_syslog = true;
            state->run_mode = MODE_SUPERVISING;
            break;
        case 'l':
            code = lookup_syslog_name(syslog_facility_table, optarg);
            if (code == -1)
                errx(STATUS_BAD_FACILITY, "unrecognized syslog facility");
            state->syslog_facility = code;
            state->use_syslog = true;
            state->run_mode = MODE_SUPERVISING;
            break;
        case 'T':
            state->syslog_tag = optarg;
            state->use_syslog = true;
            state->run_mode = MODE_SUPERVISING;
            break;
        case OPTION_STOP_TIMEOUT:
            // The least value is 1 because arm_stop_timer takes 0 to mean that no SIGKILL follows
            // the SIGTERM.
            state->stop_timeout_secs = number_value(optarg, 1, MAX_STOP_TIMEOUT, "stop timeout");
            state->run_mode = MODE_SUPERVISING;
            break;
        case OPTION_KILL_GROUP:
            // signal_child then addresses the process group, which launch_child sets up from both
            // sides of the fork.
            state->kill_group = true;
            state->run_mode = MODE_SUPERVISING;
            break;
        case OPTION_FORWARD_SIGNALS:
            state->forward_signals = true;
            state->run_mode = MODE_SUPERVISING;
            break;
        case OPTION_FOREGROUND:
            state->foreground = true;
            state->run_mode = MODE_SUPERVISING;
            break;
        case OPTION_LOG_TIMESTAMPS:
            // Unlike the two syslog line options below, this does not turn syslog on.
            state->log_timestamps = true;
            state->run_mode = MODE_SUPERVISING;
            break;
        case OPTION_SYSLOG_EACH_LINE:
            state->syslog_each_line = true;
            state->use_syslog = true;
            state->run_mode = MODE_SUPERVISING;
            break;
        case OPTION_SYSLOG_LEVEL_PREFIX:
            state->syslog_level_prefix = true;
            state->use_syslog = true;
            state->run_mode = MODE_SUPERVISING;
            break;
        case OPTION_RESTART_ON:
            code = -1;
            // The place of the word in RESTART_ON_NAMES is the value stored, so reordering that
            // array changes what restart_on means.
            for (int i = 0; i < RESTART_ON_COUNT; i++)
                if (strcmp(optarg, RESTART_ON_NAMES[i]) == 0)
                    code = i;
            if (code == -1)
                errx(STATUS_BAD_VALUE, "invalid restart condition: %s", optarg);
            state->restart_on = code;
            enable_restarts(state);
            break;
        case OPTION_RESTART_BACKOFF:
            state->restart_backoff_secs = number_value(optarg, 1, MAX_RESTART_DELAY, "restart backoff");
            enable_restarts(state);
            break;
        case OPTION_RESTART_STABLE:
            state->restart_stable_secs = number_value(optarg, 1, MAX_RESTART_DELAY, "restart stable time");
            enable_restarts(state);
            break;
        case OPTION_RESTART_WINDOW:
            state->restart_window_secs = number_value(optarg, 1, MAX_RESTART_DELAY, "restart window");
            enable_restarts(state);
            break;
        case OPTION_READY:
            // A bad N and an unknown word both give false, and errstr tells them apart: "fd:x" is
            // reported as a bad descriptor, "file" as a bad mode.
            if (!parse_ready_how(optarg, &state->ready, &errstr)) {
                if (errstr != nullptr)
                    errx(STATUS_BAD_VALUE, "invalid ready descriptor: %s", errstr);
                errx(STATUS_BAD_VALUE, "invalid ready mode: %s", optarg);
            }
            state->run_mode = MODE_SUPERVISING;
            break;
        case OPTION_READY_TIMEOUT:
            state->ready.timeout_secs = number_value(optarg, 1, MAX_STOP_TIMEOUT, "ready timeout");
            state->run_mode = MODE_SUPERVISING;
            break;
        // Already acted on by query_requested; without this case the option would fall to the
        // default and end with the usage text.
        case OPTION_QUERY:
            break;
        case OPTION_ROTATE_SIZE:
            state->rotation.max_size = parse_rotate_size(optarg, &errstr);
            if (errstr != nullptr)
                errx(STATUS_BAD_VALUE, "invalid rotate size: %s", errstr);
            // No run_mode here: check_rotation insists on -o, and -o selects supervise mode.
            state->rotation.on = true;
            break;
        case OPTION_ROTATE_AGE:
            state->rotation.age_secs = number_value(optarg, ROTATE_AGE_MIN, ROTATE_AGE_MAX, "rotate age");
            state->rotation.on = true;
            break;
        case OPTION_ROTATE_KEEP:
            // 0 is a valid number of files to keep, hence the separate keep_given to show that the
            // option was there.
            state->rotation.keep = number_value(optarg, 0, ROTATE_KEEP_MAX, "rotate keep");
            state->rotation.keep_given = true;
            break;
        case 'h':
            print_usage(STATUS_OK);
        default:
            print_usage(STATUS_FAILURE);
        }
    }

    if (state->query) {
        // A query takes no command and needs at least one pidfile to read.
        if (optind < argc || (state->child_pidfile == nullptr && state->supervisor_pidfile == nullptr))
            print_usage(STATUS_QUERY_UNKNOWN);
        apply_execute_only(state, execute_only, STATUS_QUERY_UNKNOWN);
        // command_argv and title have not been set at this point, so a caller has to look at
        // state->query before it uses them.
        return;
    }

    if (optind >= argc)
        print_usage(STATUS_FAILURE);
    // The rest of argv ends in argv's own null pointer, as execvp requires, so no copy is made.
    state->command_argv = argv + optind;

    check_restart_policy(state);
    check_rotation(state);
    // The timeout is at least 1 when given, so above zero means the option was there.
    if (state->ready.timeout_secs > 0 && state->ready.how == READY_NONE)
        errx(STATUS_BAD_VALUE, "invalid ready timeout: needs --ready");
    // A run is stable after MAX seconds unless told otherwise.
    if (state->restart_backoff_secs > 0 && state->restart_stable_secs == 0)
        state->restart_stable_secs = state->restart_backoff_secs;

    apply_execute_only(state, execute_only, STATUS_BAD_VALUE);

    // The command name as typed, a path included, serves as the title when -t is absent.
    if (state->title == nullptr)
        state->title = state->command_argv[0];
}
