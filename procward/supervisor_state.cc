/*
 * Sets the starting values of the record, zero for whatever is not named here.
 */
#include "procward/supervisor_state.h"

#include <unistd.h>

#include <cstring>

void init_supervisor_state(struct supervisor_state *state)
{
    // Makes pointers null and flags false; unset descriptors need -1 below, since 0 is a valid
    // one.
    memset(state, 0, sizeof(*state));
    state->syslog_tag = "procward";
    state->run_mode = MODE_EXEC_ONLY;
    // shutdown_and_exit closes a pipe end that is 0 or more, so 0 here could close standard input.
    state->pipe_rd = -1;
    state->pipe_wr = -1;
    state->keep_workdir = 1;
    state->kq_fd = -1;
    state->restart_delay_secs = 1;
    state->output_mask = 3;
    state->syslog_priority = 5;  // "notice"
    state->syslog_facility = 24; // "daemon"
    state->keep_stdio = 1;
    state->output_file_fd = -1;
    state->output_file_mode = 0600;
    state->restart_count = -1;
    state->start_dir_fd = -1;
    state->last_child_status = 1;
    state->terminal_fd = -1;
    state->stdout_sink_fd = STDOUT_FILENO;
    // With 0 here unwatch_sink would act on descriptor 0.
    state->backlog.watched_fd = -1;
    state->rotation.keep = ROTATE_KEEP_DEFAULT;
    state->rotation.dir_fd = -1;
    state->ready.source_fd = -1;
    state->ready.child_fd = -1;
    state->ready.report_fd = -1;
    state->ready.invoker_fd = -1;
}
