// parse_command_line on argument vectors made of the input split at NUL
// bytes, after a fixed "procward". The parser ends the process on every
// fault, so each input is parsed in a forked child; an exit with one of
// procward's statuses is an answer, anything else (a signal, a sanitizer
// report, a broken invariant) is a crash of the parent, which libFuzzer
// records with the input.
#include "procward/command_line.h"
#include "procward/supervisor_state.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sanitizer/common_interface_defs.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The coverage counters of this binary. A child's counts would die with it:
// it hands them back through shared memory, so that libFuzzer sees which
// paths of the parser an input reached. This file is built without
// coverage: in an instrumented one, these declarations would displace the
// compiler's own references to the section and hide its counters from
// libFuzzer.
extern "C" __attribute__((weak, visibility("hidden"))) uint8_t __start___sancov_cntrs[];
extern "C" __attribute__((weak, visibility("hidden"))) uint8_t __stop___sancov_cntrs[];

namespace {

constexpr size_t MAX_ARGS = 64;
constexpr int HIGHEST_STATUS = 7;

int null_fd = -1;
int report_fd = -1;
uint8_t *shared_counters;
size_t counters_len;

void setup()
{
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    report_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
    if (null_fd == -1 || report_fd == -1)
        abort();
    uint8_t *start = __start___sancov_cntrs;
    uint8_t *stop = __stop___sancov_cntrs;
    if (start != nullptr && stop > start) {
        counters_len = static_cast<size_t>(stop - start);
        void *p = mmap(nullptr, counters_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            abort();
        shared_counters = static_cast<uint8_t *>(p);
    }
}

void hand_back_counters()
{
    if (shared_counters)
        memcpy(shared_counters, __start___sancov_cntrs, counters_len);
}

void take_counters()
{
    if (!shared_counters)
        return;
    for (size_t i = 0; i < counters_len; i++)
        if (shared_counters[i] > __start___sancov_cntrs[i])
            __start___sancov_cntrs[i] = shared_counters[i];
}

[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vdprintf(report_fd, fmt, ap);
    va_end(ap);
    dprintf(report_fd, "\n");
    signal(SIGABRT, SIG_DFL);
    abort();
}

void die_by_signal()
{
    signal(SIGABRT, SIG_DFL);
    abort();
}

// Runs first among the exit handlers, so that libFuzzer's own, which takes
// an exit inside the target for a crash, never sees the parser's exit.
void exit_quietly(int status, void *)
{
    hand_back_counters();
    _exit(status);
}

// Inside one of the strings of argv, terminator included.
bool points_into_argv(const char *p, char **argv, int argc)
{
    for (int i = 0; i < argc; i++)
        if (p >= argv[i] && p <= argv[i] + strlen(argv[i]))
            return true;
    return false;
}

bool is_table_code(const struct syslog_name *table, int code)
{
    for (; table->name[0] != '\0'; table++)
        if (table->code == code)
            return true;
    return false;
}

// A query runs nothing: it names a pidfile and no command, and nothing
// else of the record changes but the mode -x -p chooses.
void check_query(const supervisor_state &s, char **argv, int argc)
{
    if (s.command_argv != nullptr || s.title != nullptr)
        fail("a query with a command");
    if (s.child_pidfile == nullptr && s.supervisor_pidfile == nullptr)
        fail("a query without a pidfile");
    for (const char *p : {s.child_pidfile, s.supervisor_pidfile})
        if (p != nullptr && !points_into_argv(p, argv, argc))
            fail("a query's pidfile does not point into argv");
    bool may_be_exec_only = s.child_pidfile != nullptr && s.supervisor_pidfile == nullptr;
    if (s.run_mode != MODE_SUPERVISING && !(may_be_exec_only && s.run_mode == MODE_EXEC_ONLY))
        fail("a query in mode %d", s.run_mode);
    supervisor_state rest = s;
    supervisor_state fresh;
    init_supervisor_state(&fresh);
    rest.child_pidfile = rest.supervisor_pidfile = nullptr;
    rest.run_mode = fresh.run_mode;
    rest.query = false;
    if (memcmp(&rest, &fresh, sizeof fresh) != 0)
        fail("a query changed more than its pidfiles");
}

void check_parsed(const supervisor_state &s, char **argv, int argc)
{
    if (s.query) {
        check_query(s, argv, argc);
        return;
    }
    supervisor_state fresh;
    init_supervisor_state(&fresh);

    if (s.command_argv == nullptr || s.command_argv <= argv || s.command_argv >= argv + argc)
        fail("command_argv %p outside argv[1..%d]", static_cast<void *>(s.command_argv), argc - 1);
    if (s.command_argv[argc - (s.command_argv - argv)] != nullptr)
        fail("command_argv does not end with argv");
    if (s.title == nullptr || !points_into_argv(s.title, argv, argc))
        fail("title does not point into argv");
    const char *strings[] = {s.child_pidfile, s.supervisor_pidfile, s.output_file, s.user};
    for (const char *p : strings)
        if (p != nullptr && !points_into_argv(p, argv, argc))
            fail("an option's string does not point into argv");
    if (s.syslog_tag != fresh.syslog_tag && !points_into_argv(s.syslog_tag, argv, argc))
        fail("syslog_tag does not point into argv");

    if (s.restart_count != -1 && (s.restart_count < 0 || s.restart_count > 128))
        fail("restart_count %d", s.restart_count);
    if (s.restart_delay_secs < 1 || s.restart_delay_secs > 31536000)
        fail("restart_delay_secs %d", s.restart_delay_secs);
    if (s.output_mask < 0 || s.output_mask > 3)
        fail("output_mask %d", s.output_mask);
    if ((s.output_file_mode & ~mode_t{07777}) != 0)
        fail("output_file_mode %o", static_cast<unsigned>(s.output_file_mode));
    if (!is_table_code(syslog_priority_table, s.syslog_priority))
        fail("syslog_priority %d", s.syslog_priority);
    if (!is_table_code(syslog_facility_table, s.syslog_facility))
        fail("syslog_facility %d", s.syslog_facility);
    if ((s.keep_workdir != 0 && s.keep_workdir != 1) || (s.keep_stdio != 0 && s.keep_stdio != 1))
        fail("keep_workdir %d keep_stdio %d", s.keep_workdir, s.keep_stdio);

    if (s.run_mode != MODE_EXEC_ONLY && s.run_mode != MODE_SUPERVISING)
        fail("run_mode %d", s.run_mode);
    if (s.ready.how < READY_NONE || s.ready.how > READY_NOTIFY)
        fail("ready.how %d", s.ready.how);
    if (s.ready.how == READY_FD && (s.ready.fd_number < READY_FD_MIN || s.ready.fd_number > READY_FD_MAX))
        fail("ready.fd_number %d", s.ready.fd_number);
    if (s.ready.timeout_secs < 0 || s.ready.timeout_secs > 86400 || (s.ready.timeout_secs > 0 && s.ready.how == READY_NONE))
        fail("ready.timeout_secs %d with ready.how %d", s.ready.timeout_secs, s.ready.how);
    bool needs_supervisor = s.use_syslog || s.output_file || s.supervisor_pidfile || s.restart_enabled ||
                            s.foreground || s.ready.how != READY_NONE;
    if (needs_supervisor && s.run_mode != MODE_SUPERVISING)
        fail("a supervisor's option in exec-only mode");

    // What only later stages set is left as it was.
    bool untouched = s.pos == 0 && s.pipe_rd == -1 && s.pipe_wr == -1 && s.kq_fd == -1 &&
                     s.output_file_fd == -1 && s.child_pid == 0 && s.restarts_done == 0 &&
                     s.start_dir_fd == -1 && s.last_child_status == 1 &&
                     s.supervisor_pidfile_handle == nullptr && s.child_pidfile_handle == nullptr &&
                     !s.ready.awaited && s.ready.source_fd == -1 && s.ready.child_fd == -1 &&
                     s.ready.report_fd == -1 && s.ready.invoker_fd == -1 && s.ready.manager_socket == nullptr &&
                     memcmp(s.line_buf, fresh.line_buf, sizeof fresh.line_buf) == 0;
    if (!untouched)
        fail("parse_command_line changed run-time state");
}

[[noreturn]] void parse_in_child(char **argv, int argc)
{
    // libFuzzer's handlers would report a crash of the child from inside
    // the child, under an exit status; the parent is to see the signal.
    for (int sig : {SIGABRT, SIGILL, SIGFPE, SIGBUS, SIGINT, SIGTERM, SIGXFSZ, SIGUSR1, SIGUSR2})
        signal(sig, SIG_DFL);
    __sanitizer_set_death_callback(die_by_signal);
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(report_fd)));
    on_exit(exit_quietly, nullptr);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);

    std::vector<char *> before(argv, argv + argc + 1);
    std::vector<std::string> bytes(argv, argv + argc);

    supervisor_state state;
    init_supervisor_state(&state);
    optind = 0;
    opterr = 1;
    parse_command_line(argc, argv, &state);

    for (int i = 0; i <= argc; i++)
        if (argv[i] != before[i] || (i < argc && bytes[i] != argv[i]))
            fail("argv changed at %d", i);
    check_parsed(state, argv, argc);
    hand_back_counters();
    _exit(0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (null_fd == -1)
        setup();

    std::vector<std::string> words{"procward"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < MAX_ARGS; i++) {
        if (data[i] == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (!word.empty() && words.size() < MAX_ARGS)
        words.push_back(word);
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());

    // A child that dies before handing its counts back leaves none behind.
    if (shared_counters)
        memset(shared_counters, 0, counters_len);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == -1) {
        perror("command_line_fuzz: fork");
        abort();
    }
    if (pid == 0)
        parse_in_child(argv.data(), argc);

    // libFuzzer's alarm for slow inputs comes without SA_RESTART.
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) == -1 && errno == EINTR) {
    }
    if (waited != pid) {
        perror("command_line_fuzz: waitpid");
        abort();
    }
    take_counters();
    if (WIFSIGNALED(status)) {
        fprintf(stderr, "command_line_fuzz: the parse ended by signal %d\n", WTERMSIG(status));
        abort();
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) > HIGHEST_STATUS) {
        fprintf(stderr, "command_line_fuzz: the parse ended with status %d\n", WEXITSTATUS(status));
        abort();
    }
    return 0;
}
