// Records for the local system log, byte for byte as glibc's openlog(tag,
// LOG_PID | LOG_NDELAY, facility) and syslog(priority, "%.*s", len, msg) send
// them, whatever the libc (musl's syslog cuts a record to 1024 bytes, the tag
// to 31 and adds a newline).
//
// syslog_open(tag, facility) keeps `tag` (the pointer, not a copy) and, when
// `facility` has no bits outside LOG_FACMASK, the facility (LOG_USER until
// then), and connects at once to syslog_socket_path: with a datagram socket,
// or, when the server offers only a stream (the connect fails with
// EPROTOTYPE), a stream socket, which is then kept for every later connect.
// The socket is close-on-exec and blocking. A failure leaves it unconnected,
// and the next syslog_send tries again.
//
// syslog_send(priority, msg, len) sends one record:
//     <PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE
// PRI is the facility ORed with `priority`; the time is local time, from
// localtime_r (UTC where there is no zone data), with English month names
// and the day padded with a space; PID is the caller's at the time of the
// call; MESSAGE is the `len` bytes as given (a caller that formats with
// "%.*s" stops at the first NUL itself). When localtime_r fails the record
// is "<PRI>: MESSAGE". Over a stream a NUL follows each record. Nothing is
// cut short of what the socket takes. The send blocks while the server is
// slow. When it fails (the server went away and came back, for instance)
// the socket is closed, connected once more and the record sent again; when
// that fails too the record is dropped and the socket closed, so that the
// next record starts afresh. SIGPIPE is never raised; errno is kept.
//
// syslog_close() closes the socket; a later send connects again.
//
// syslog_format_prefix(out, pri, tm) is the part before the tag:
// "<PRI>Mmm dd hh:mm:ss " from *tm, or "<PRI>: " for a null tm. `out` holds
// SYSLOG_PREFIX_MAX bytes; returns the length, without a terminator.
#pragma once

#include <cstddef>
#include <ctime>

constexpr size_t SYSLOG_PREFIX_MAX = 32;

// The server's socket; tests point it elsewhere.
extern const char *syslog_socket_path;

void syslog_open(const char *tag, int facility);
void syslog_send(int priority, const char *msg, size_t len);
void syslog_close();

size_t syslog_format_prefix(char *out, int pri, const struct tm *tm);
