// The command line: procward's only configuration.
#pragma once

#include "procward/supervisor_state.h"

// The names are held, not pointed to: a table of pointers would be
// relocated at every start and take a page of its own.
constexpr int SYSLOG_NAME_MAX = 10;

struct syslog_name {
    char name[SYSLOG_NAME_MAX];
    int code;
};

// Facility codes are already multiplied by 8, as openlog takes them. Both
// tables end with a row of an empty name and code -1.
extern const struct syslog_name syslog_facility_table[];
extern const struct syslog_name syslog_priority_table[];


// Fills the record from argv and decides run_mode; returns only when the
// command line is valid, every fault ends the process with its status.
// With --query it sets query and leaves command_argv and title null: a
// query takes -P and -p (and -x) and no command.
void parse_command_line(int argc, char **argv, struct supervisor_state *state);

// The code of `name` in `table`, or -1 when the table has no such name.
int lookup_syslog_name(const struct syslog_name *table, const char *name);

[[noreturn]] void print_usage(int status);
