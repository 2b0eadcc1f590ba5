// procward's relay without its event queue: listen_child in a loop from
// standard input (a pipe) to standard output (the file), until end of file.
// Compared with procward itself it shows what the queue costs; compared with
// least_relay, what the line handling costs.
#include "procward/output_relay.h"
#include "procward/supervisor_state.h"

#include <unistd.h>

int main()
{
    struct supervisor_state state_record;
    struct supervisor_state *state = &state_record;
    init_supervisor_state(state);
    state->pipe_rd = STDIN_FILENO;
    state->output_file_fd = STDOUT_FILENO;
    state->keep_stdio = 0;

    while (listen_child(state)) {
    }
    return 0;
}
