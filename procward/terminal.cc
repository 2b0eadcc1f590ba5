#include "procward/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

void open_terminal(struct supervisor_state *state)
{
    int fd = STDIN_FILENO;
    // tcgetpgrp fails on a terminal that is not the controlling one as well.
    if (tcgetpgrp(fd) == -1) {
        // O_NONBLOCK: a serial line without carrier would hold the open.
        fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd == -1)
            return;
    }
    state->terminal_fd = fd;
    // Blocked rather than ignored: the command gets the starting mask back,
    // while a disposition would need restoring too.
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, nullptr);
}

bool terminal_in_foreground(const struct supervisor_state *state)
{
    if (state->terminal_fd == -1)
        return false;
    // 0: the group lies outside the PID namespace, as may the foreground one.
    pid_t group = getpgrp();
    return group > 0 && tcgetpgrp(state->terminal_fd) == group;
}

void hand_terminal(const struct supervisor_state *state)
{
    // From the background, with SIGTTOU blocked since open_terminal.
    (void)tcsetpgrp(state->terminal_fd, getpgrp());
}

void take_back_terminal(struct supervisor_state *state)
{
    if (!state->terminal_handed)
        return;
    state->terminal_handed = false;
    (void)tcsetpgrp(state->terminal_fd, getpgrp());
}
