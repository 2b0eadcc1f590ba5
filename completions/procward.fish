# fish completion for procward(8)
#
# Options end at the command, the first word that is neither an option nor
# an option's value, or at "--"; the command's words are then completed by
# the command's own completion. A query (--query) takes only the pidfile
# options and no command.

set -l facilities auth authpriv console cron daemon ftp kern lpr mail mark \
    news ntp security syslog user uucp local0 local1 local2 local3 local4 \
    local5 local6 local7
set -l priorities alert crit debug emerg err error info none notice panic \
    warn warning

# Each option in four words: its letter (- for none), its long name, its
# value (- for none; file, user, or the words it takes; any other word: a
# value with nothing to offer) and what it does.
set -l options \
    c change-dir - 'Change the working directory to /' \
    f close-fds - 'Point stdin, stdout, stderr at /dev/null' \
    H sighup - 'Reopen the output file on SIGHUP' \
    S syslog - 'Send the output to syslog' \
    x execute-only - 'With -p: do not supervise, become the command' \
    o output-file file 'Append the output to a file' \
    M output-file-mode mode 'Mode of a new output file (as chmod takes it)' \
    m output-mask '0 1 2 3' 'What to relay: 1 stdout, 2 stderr, 3 both, 0 nothing' \
    p child-pidfile file 'Pidfile of the command' \
    P supervisor-pidfile file 'Pidfile of the supervisor' \
    r restart - 'Restart the command when it ends (after 1 s)' \
    R restart-delay seconds 'Restart after N seconds' \
    C restart-count count 'Restart at most N times' \
    t title title 'Title of the supervisor in ps' \
    u user user 'Run the command as a user' \
    s syslog-priority "$priorities" 'Syslog priority (default notice)' \
    l syslog-facility "$facilities" 'Syslog facility (default daemon)' \
    T syslog-tag tag 'Syslog tag (default procward)' \
    h help - 'Show the usage' \
    - stop-timeout seconds 'SIGKILL N seconds after the SIGTERM of a stop' \
    - kill-group - 'Run the command in a process group of its own, signal the group' \
    - forward-signals - 'Pass INT QUIT USR1 USR2 WINCH (HUP without -H) on to the command' \
    - foreground - 'Supervise without detaching, end as the command did' \
    - log-timestamps - 'Begin each line in the file or on stdout with its UTC time' \
    - syslog-each-line - 'Send each line to syslog as a record of its own' \
    - syslog-level-prefix - 'Send a line that begins with <N> to syslog at priority N' \
    - restart-on 'always failure abnormal' 'When to restart: always, on failure, only after a signal' \
    - restart-backoff seconds 'Double the delay after each run that was not stable, up to N seconds' \
    - restart-stable seconds 'A run of N seconds resets the backoff' \
    - restart-window seconds '-C counts the restarts of the last N seconds only' \
    - query - 'Tell from -P/-p whether the service runs' \
    - rotate-size size 'With -o: no file grows past SIZE bytes (K, M, G)' \
    - rotate-age seconds 'With -o: a file per period of N seconds since the epoch' \
    - rotate-keep count 'Keep the newest N rotated files' \
    - ready 'exec fd: notify' 'Return once the first run is ready: exec, fd:N, notify' \
    - ready-timeout seconds 'Give up on the first run when not ready within N seconds'

set -l query_options P p x h

# The options as argparse reads them, for finding where they end.
set -g __procward_option_specs

complete -c procward -f
for i in (seq 1 4 (count $options))
    set -l letter $options[$i]
    set -l long $options[(math $i + 1)]
    set -l value $options[(math $i + 2)]
    set -l flags -l $long -d $options[(math $i + 3)]
    set -l spec $long
    if test $letter != -
        set -a flags -s $letter
        set spec $letter/$long
    end
    switch $value
        case -
        case file
            set -a flags -r -F
        case user
            set -a flags -x -a '(__fish_complete_users)'
        case '* *'
            set -a flags -x -a $value
        case '*'
            set -a flags -x
    end
    test $value = -; or set spec $spec=
    set -a __procward_option_specs $spec
    if contains -- $letter $query_options
        complete -c procward -n '__procward_at options query' $flags
    else
        complete -c procward -n '__procward_at options' $flags
    end
end
complete -c procward -n '__procward_at options command' -a '(__procward_complete_command)'

# Whether the word at the cursor is in one of the places given: options
# (before the command), query (after --query, whose options go on to the
# end) or command (the command and its words).
function __procward_at
    set -l places $argv
    set -l place options
    if argparse -s $__procward_option_specs -- (commandline -opc)[2..] 2>/dev/null
        if set -q _flag_query
            set place query
            set -q argv[1]; and set place none
        else if set -q argv[1]
            set place command
        end
    end
    contains -- $place $places
end

# The command at the cursor, or the words of its own completion.
function __procward_complete_command
    argparse -s $__procward_option_specs -- (commandline -opc)[2..] 2>/dev/null
    or return
    set -l current (commandline -ct)
    if not set -q argv[1]; and string match -q -- '-*' $current
        return
    end
    __fish_complete_subcommand --commandline $argv $current
end
