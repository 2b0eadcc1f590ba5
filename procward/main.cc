// procward: run a command detached from the terminal, optionally supervised.
#include "host/proctitle.h"
#include "host/signal_state.h"
#include "procward/command_line.h"
#include "procward/events.h"
#include "procward/query.h"
#include "procward/start_up.h"
#include "procward/supervision.h"
#include "procward/supervisor_state.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

// The supervisor changes these for itself; the command gets back the
// dispositions procward was started with.
constexpr int INHERITED_DISPOSITIONS[] = {SIGPIPE, SIGCHLD, 0};

// Started with 0, 1 or 2 closed, the output file, a pidfile or the syslog
// socket would take that number, and the detach would then put /dev/null over
// it: output lost, lock lost.
void open_missing_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) == -1)
            _exit(1);
    }
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    open_missing_standard_descriptors();

    struct supervisor_state state_record;
    struct supervisor_state *state = &state_record;
    init_supervisor_state(state);

    // Moves the argument strings before anything keeps pointers into them.
    setproctitle_init(argc, argv, envp);

    signal_state_save(INHERITED_DISPOSITIONS);
    // Blocked before being ignored: Linux discards a signal that is ignored
    // and not blocked, and a stop sent in the first milliseconds must stay
    // pending for the event queue, or for the command, which gets the
    // starting mask back. SIGHUP stays unblocked until the queue takes it:
    // the exit of an invoking session leader sends one before the detach has
    // left its process group, and a pending one would end the command.
    sigset_t early;
    sigemptyset(&early);
    sigaddset(&early, SIGTERM);
    sigaddset(&early, SIGCHLD);
    sigprocmask(SIG_BLOCK, &early, nullptr);
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_IGN);

    parse_command_line(argc, argv, state);
    if (state->query)
        query_and_exit(state);
    hold_queued_signals(state);
    start_up(state);
    supervise(state);
}
