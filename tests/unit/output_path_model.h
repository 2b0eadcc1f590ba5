// The output path against a model of its rules, driven by a stream of
// choices: the seeded random test and the fuzz target make the same run from
// different choices.
//
// A run writes into a real pipe what a child might (bytes, lines of any
// length up to several MiB, runs without a newline, NUL bytes) in writes of
// any size, and reads it as the pump does, a read of the line buffer's room
// or of the flood buffer at each turn. The output goes to a real output
// file opened as at start-up: either a regular file rotated by size, or a
// FIFO of one page whose reader takes what it likes when it likes, so the
// sink stalls and the backlog waits. A SIGHUP's reopen comes at any point:
// of the same file, of the same FIFO, or of a new FIFO put in the old one's
// place. Syslog records go to a stream socket of the run's own.
//
// The model knows only what the rules say:
// - a chunk is what one read of the line buffer's room makes of the bytes
//   before it: the complete lines the buffer holds, or its 4095 bytes when
//   they hold no newline; at the end of file the partial line left; a read
//   of the flood buffer makes the chunks of such reads one after the other;
// - syslog gets a record for each chunk, or for each of its lines, up to
//   the first NUL;
// - the bytes the file or FIFO gets, without their stamps, are the child's
//   bytes, in order, each once;
// - stamped, a whole stamp begins every line and the first byte a
//   descriptor opened anew writes, and nothing else is one; a stamp is
//   broken off only at the end of a FIFO that a reopen left behind;
// - rotated by size, a file holds whole pieces (a line, or a part of one
//   that the 4095-byte rule cut off), never more than SIZE bytes, and the
//   next file was begun only for a piece that did not fit.
#pragma once

#include "host/syslog_sender.h"
#include "procward/flood_read.h"
#include "procward/log_stamp.h"
#include "procward/output_file.h"
#include "procward/output_relay.h"
#include "procward/rotation.h"
#include "procward/supervisor_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The model's own walks over every byte are no coverage for the fuzzer to
// follow, and would make each input slow.
#if defined(__clang__)
#define MODEL_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define MODEL_UNTRACED
#endif

namespace output_model {

constexpr size_t ROOM = LBUF_SIZE - 1;

// Where the choices come from: next(n) is in [0, n); done() once a source
// of bytes has run dry.
struct choices {
    std::function<uint32_t(uint32_t)> next;
    std::function<bool()> done;
};

// The chunks that the reads make, as the rules say.
struct chunk_model {
    std::string buf;
    std::vector<std::string> chunks;

    // One read of the room (of `n` bytes, no more than it holds) of `data`.
    void read_room(const std::string &data)
    {
        buf += data;
        size_t newline = buf.rfind('\n');
        if (newline != std::string::npos) {
            chunks.push_back(buf.substr(0, newline + 1));
            buf.erase(0, newline + 1);
        } else if (buf.size() == ROOM) {
            chunks.push_back(buf);
            buf.clear();
        }
    }
    // A read of the flood buffer: reads of the room one after the other.
    void read_flood(std::string data)
    {
        while (!data.empty()) {
            size_t n = std::min(data.size(), ROOM - buf.size());
            read_room(data.substr(0, n));
            data.erase(0, n);
        }
    }
    void end()
    {
        if (!buf.empty())
            chunks.push_back(buf);
        buf.clear();
    }
};

// Records of the run's syslog socket, read by a thread of their own: the
// sender waits while the socket is full.
class records {
public:
    explicit records(const std::string &path)
    {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ok_ = bind(listener_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 &&
              listen(listener_, 1) == 0;
    }
    ~records()
    {
        if (thread_.joinable())
            thread_.join();
        close(listener_);
    }
    bool ok() const { return ok_; }
    // After syslog_open has connected.
    void start()
    {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        thread_ = std::thread([this, fd] {
            char buf[1 << 16];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0)
                data_.append(buf, static_cast<size_t>(n));
            close(fd);
        });
    }
    // Once syslog_close has ended the stream: each record's message.
    std::vector<std::string> messages()
    {
        if (thread_.joinable())
            thread_.join();
        std::vector<std::string> out;
        for (size_t at = 0; at < data_.size();) {
            size_t end = data_.find('\0', at);
            if (end == std::string::npos)
                end = data_.size();
            std::string record = data_.substr(at, end - at);
            size_t tag = record.find("model[");
            size_t body = tag == std::string::npos ? tag : record.find("]: ", tag);
            out.push_back(body == std::string::npos ? "<malformed " + record + ">" : record.substr(body + 3));
            at = end + 1;
        }
        return out;
    }

private:
    int listener_ = -1;
    bool ok_ = false;
    std::thread thread_;
    std::string data_;
};

MODEL_UNTRACED bool stamp_shaped(const char *text, size_t len)
{
    static const char shape[] = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    for (size_t i = 0; i < len; i++)
        if (shape[i] == 'd' ? text[i] < '0' || text[i] > '9' : text[i] != shape[i])
            return false;
    return true;
}

// One stream the sink wrote: a FIFO as its reader got it, or a file. At
// each of `opened` (offsets) a descriptor opened anew began to write.
struct stream {
    std::string data;
    std::vector<size_t> opened;
    bool left_behind = false;
};

// The stream without its stamps, or an error. Stamps must stand where the
// rules put them and nowhere else (bytes that only look like one at another
// place are content, and show as such in the comparison).
MODEL_UNTRACED std::string take_stamps_off(const stream &s, const std::string &since, const std::string &until, std::string *plain)
{
    const std::string &data = s.data;
    bool line_start = true;
    for (size_t at = 0; at < data.size();) {
        auto next_open = std::upper_bound(s.opened.begin(), s.opened.end(), at);
        bool reopened = next_open != s.opened.begin() && next_open[-1] == at;
        if (line_start || reopened) {
            size_t left = data.size() - at;
            if (left < LOG_STAMP_LEN) {
                if (s.left_behind && stamp_shaped(data.data() + at, left))
                    return "";
                return "a stamp cut short at byte " + std::to_string(at) + " of " + std::to_string(data.size());
            }
            if (!stamp_shaped(data.data() + at, LOG_STAMP_LEN))
                return "no stamp at byte " + std::to_string(at) + ": " + data.substr(at, LOG_STAMP_LEN);
            if (data.compare(at, LOG_STAMP_LEN, since) < 0 || data.compare(at, LOG_STAMP_LEN, until) > 0)
                return "a stamp of another time: " + data.substr(at, LOG_STAMP_LEN);
            at += LOG_STAMP_LEN;
            if (at == data.size())
                return s.left_behind ? "" : "a stamp without its line";
            next_open = std::upper_bound(s.opened.begin(), s.opened.end(), at);
        }
        // Up to the line's end, or to where a descriptor opened anew began.
        size_t newline = data.find('\n', at);
        size_t end = newline == std::string::npos ? data.size() : newline + 1;
        if (next_open != s.opened.end() && *next_open < end)
            end = *next_open;
        plain->append(data, at, end - at);
        line_start = data[end - 1] == '\n';
        at = end;
    }
    return "";
}

// The pieces of the child's bytes: a piece ends at a newline, or after 4095
// bytes without one since the last piece ended.
MODEL_UNTRACED std::vector<size_t> piece_ends(const std::string &bytes)
{
    std::vector<size_t> ends;
    for (size_t at = 0; at < bytes.size();) {
        size_t newline = bytes.find('\n', at);
        size_t end = newline != std::string::npos && newline - at < ROOM ? newline + 1 : std::min(at + ROOM, bytes.size());
        ends.push_back(end);
        at = end;
    }
    return ends;
}

std::string utc_stamp(const struct timespec &t)
{
    char text[LOG_STAMP_LEN];
    format_log_stamp(&t, text);
    return std::string(text, LOG_STAMP_LEN);
}

class run {
public:
    explicit run(choices *pick) : pick_(pick) {}

    ~run()
    {
        if (state_.pump.flood_buf != nullptr) {
            state_.backlog.len = 0;
            give_back_flood_buffer(&state_);
        }
        for (int fd : {state_.pipe_rd, pipe_wr_, state_.output_file_fd, fifo_rd_, state_.rotation.dir_fd})
            if (fd >= 0)
                close(fd);
        for (int fd : left_fds_)
            close(fd);
        if (!dir_.empty()) {
            if (DIR *d = opendir(dir_.c_str())) {
                while (struct dirent *e = readdir(d))
                    if (e->d_name[0] != '.')
                        unlink((dir_ + "/" + e->d_name).c_str());
                closedir(d);
            }
            rmdir(dir_.c_str());
        }
    }

    // The whole run; empty when the output kept every rule, else what broke.
    std::string go(size_t most_bytes)
    {
        std::string error = set_up();
        if (!error.empty())
            return error;
        while (!pick_->done() && written_.size() < most_bytes) {
            switch (pick_->next(8)) {
            case 0:
            case 1:
            case 2:
                error = write_child(next_output());
                break;
            case 3:
            case 4:
                error = relay_turn();
                break;
            case 5:
                error = take_from_fifo(pick_->next(3) == 0 ? 1 << 20 : pick_->next(9000));
                break;
            case 6:
                error = reopen(pick_->next(2) == 0);
                break;
            default:
                if (!output_stalled(&state_))
                    give_back_flood_buffer(&state_);
                break;
            }
            if (!error.empty())
                return error;
        }
        return finish();
    }

private:
    std::string set_up()
    {
        char dir_template[] = "/tmp/procward-model.XXXXXX";
        if (mkdtemp(dir_template) == nullptr)
            return "mkdtemp: " + std::string(strerror(errno));
        dir_ = dir_template;
        init_supervisor_state(&state_);
        state_.keep_stdio = 0;
        state_.log_timestamps = pick_->next(2) == 0;
        state_.reopen_on_sighup = true;
        fifo_ = pick_->next(2) == 0;
        path_ = dir_ + "/out.log";
        state_.output_file = path_.c_str();
        if (fifo_) {
            if (mkfifo(path_.c_str(), 0600) == -1)
                return "mkfifo: " + std::string(strerror(errno));
            std::string error = open_reader();
            if (!error.empty())
                return error;
        } else {
            state_.rotation.on = true;
            const uint64_t sizes[] = {8192, 8192 + pick_->next(8192), 65536};
            state_.rotation.max_size = sizes[pick_->next(3)];
            state_.rotation.keep = ROTATE_KEEP_MAX;
        }

        if (pick_->next(2) == 0) {
            records_.reset(new records(dir_ + "/log"));
            if (!records_->ok())
                return "syslog socket: " + std::string(strerror(errno));
            socket_path_ = dir_ + "/log";
            syslog_socket_path = socket_path_.c_str();
            syslog_open("model", 8);
            records_->start();
            state_.use_syslog = true;
            state_.syslog_each_line = pick_->next(2) == 0;
        }

        int p[2];
        if (pipe2(p, O_CLOEXEC) == -1)
            return "pipe: " + std::string(strerror(errno));
        state_.pipe_rd = p[0];
        pipe_wr_ = p[1];
        fcntl(pipe_wr_, F_SETPIPE_SZ, 1 << 20);
        fcntl(pipe_wr_, F_SETFL, O_NONBLOCK);
        fcntl(state_.pipe_rd, F_SETFL, O_NONBLOCK);
        clock_gettime(CLOCK_REALTIME, &since_);
        open_output_at_start(&state_);
        note_opened();
        return "";
    }

    std::string open_reader()
    {
        fifo_rd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo_rd_ == -1)
            return "open the FIFO: " + std::string(strerror(errno));
        fcntl(fifo_rd_, F_SETPIPE_SZ, 4096);
        streams_.emplace_back();
        return "";
    }

    // Where the descriptor just opened begins to write.
    void note_opened()
    {
        if (fifo_) {
            int held = 0;
            ioctl(fifo_rd_, FIONREAD, &held);
            streams_.back().opened.push_back(streams_.back().data.size() + static_cast<size_t>(held));
        } else {
            struct stat st;
            fstat(state_.output_file_fd, &st);
            file_opened_[st.st_ino].push_back(static_cast<size_t>(st.st_size));
        }
    }

    std::string next_output()
    {
        std::string out;
        size_t len;
        switch (pick_->next(10)) {
        case 0:
            len = 1 + pick_->next(3u << 20);
            break;
        case 1:
        case 2:
            len = pick_->next(70000);
            break;
        case 3:
        case 4:
            len = pick_->next(9000);
            break;
        default:
            len = 1 + pick_->next(200);
            break;
        }
        // Lines of one length (a run without a newline for 0), some with
        // NULs.
        uint32_t line = pick_->next(4) == 0 ? 0 : 1 + pick_->next(pick_->next(3) == 0 ? 20000 : 150);
        std::string one(line == 0 ? len : line - 1, static_cast<char>('a' + written_.size() % 26));
        if (pick_->next(4) == 0 && one.size() > 3)
            one[3] = '\0';
        if (line != 0)
            one += '\n';
        while (out.size() < len)
            out.append(one, 0, std::min(one.size(), len - out.size()));
        if (line == 0 && pick_->next(2) == 0)
            out += '\n';
        return out;
    }

    size_t in_pipe()
    {
        int n = 0;
        ioctl(state_.pipe_rd, FIONREAD, &n);
        return static_cast<size_t>(n);
    }

    // Writes the whole of `out`, turning the relay while the pipe is full.
    std::string write_child(const std::string &out)
    {
        for (size_t at = 0; at < out.size();) {
            // Choices run dry: the rest at once, not a byte a write.
            size_t most = pick_->done() ? out.size() : size_t{1} + pick_->next(1 << 20);
            ssize_t n = write(pipe_wr_, out.data() + at, std::min(out.size() - at, most));
            if (n > 0) {
                pipe_.append(out, at, static_cast<size_t>(n));
                written_.append(out, at, static_cast<size_t>(n));
                at += static_cast<size_t>(n);
                continue;
            }
            if (errno != EAGAIN)
                return "write to the pipe: " + std::string(strerror(errno));
            // A SIGHUP in the stall, now and then; then the reader takes a
            // page or more (one of single bytes costs a resume each).
            std::string error;
            if (output_stalled(&state_) && pick_->next(4) == 0)
                error = reopen(pick_->next(2) == 0);
            if (output_stalled(&state_))
                take_from_fifo(4096 * (1 + pick_->next(8)));
            if (error.empty())
                error = relay_turn();
            if (!error.empty())
                return error;
        }
        return "";
    }

    // One turn of the pump: the backlog first, as the pump takes it.
    std::string relay_turn()
    {
        if (output_stalled(&state_)) {
            resume_output(&state_);
            return "";
        }
        size_t held = in_pipe();
        if (held == 0)
            return "";
        if (pick_->next(2) == 0 && take_flood_buffer(&state_)) {
            size_t n = std::min(held, FLOOD_READ_SIZE);
            int whole;
            flood_read(&state_, &whole);
            model_.read_flood(pipe_.substr(0, n));
            pipe_.erase(0, n);
        } else {
            size_t n = std::min(held, ROOM - model_.buf.size());
            relay_read(&state_);
            model_.read_room(pipe_.substr(0, n));
            pipe_.erase(0, n);
        }
        if (state_.pos != model_.buf.size() || memcmp(state_.line_buf, model_.buf.data(), state_.pos) != 0)
            return "the line buffer holds " + std::to_string(state_.pos) + " bytes, " +
                   std::to_string(model_.buf.size()) + " due";
        return "";
    }

    std::string take_from_fifo(size_t most)
    {
        if (!fifo_)
            return "";
        char buf[4096];
        while (most > 0) {
            ssize_t n = read(fifo_rd_, buf, std::min(most, sizeof buf));
            if (n <= 0)
                break;
            streams_.back().data.append(buf, static_cast<size_t>(n));
            most -= static_cast<size_t>(n);
        }
        return "";
    }

    // A SIGHUP: the same file or FIFO opened anew, or a new FIFO in the
    // old one's place.
    std::string reopen(bool new_fifo)
    {
        if (fifo_ && new_fifo) {
            std::string old = dir_ + "/out.log." + std::to_string(streams_.size());
            if (rename(path_.c_str(), old.c_str()) == -1 || mkfifo(path_.c_str(), 0600) == -1)
                return "a new FIFO: " + std::string(strerror(errno));
            left_fds_.push_back(fifo_rd_);
            left_.push_back(streams_.size() - 1);
            std::string error = open_reader();
            if (!error.empty())
                return error;
            int old_fd = state_.output_file_fd;
            reopen_output_file(&state_);
            if (state_.output_file_fd == old_fd)
                return "the new FIFO was not opened";
            note_opened();
            // What the old FIFO holds is its stream's end.
            int held_fd = left_fds_.back();
            char buf[4096];
            ssize_t n;
            while ((n = read(held_fd, buf, sizeof buf)) > 0)
                streams_[left_.back()].data.append(buf, static_cast<size_t>(n));
            streams_[left_.back()].left_behind = true;
            return "";
        }
        int old_fd = state_.output_file_fd;
        reopen_output_file(&state_);
        if (state_.output_file_fd == old_fd)
            return "the output file was not opened anew";
        note_opened();
        return "";
    }

    std::string finish()
    {
        close(pipe_wr_);
        pipe_wr_ = -1;
        for (int turns = 0;; turns++) {
            if (turns > 100000000)
                return "the relay never ended";
            if (output_stalled(&state_)) {
                take_from_fifo(1 << 20);
                resume_output(&state_);
                continue;
            }
            size_t held = in_pipe();
            if (held == 0) {
                if (relay_read(&state_) != READ_END)
                    return "no end of file";
                model_.end();
                if (!output_stalled(&state_))
                    break;
                continue;
            }
            std::string error = relay_turn();
            if (!error.empty())
                return error;
        }
        take_from_fifo(SIZE_MAX);
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 1;

        if (records_) {
            syslog_close();
            std::vector<std::string> want;
            for (const auto &chunk : model_.chunks) {
                if (!state_.syslog_each_line) {
                    want.push_back(chunk.substr(0, chunk.find('\0')));
                    continue;
                }
                for (size_t at = 0; at < chunk.size();) {
                    size_t newline = chunk.find('\n', at);
                    size_t end = newline == std::string::npos ? chunk.size() : newline;
                    std::string line = chunk.substr(at, end - at);
                    want.push_back(line.substr(0, line.find('\0')));
                    at = end + 1;
                }
            }
            std::vector<std::string> got = records_->messages();
            if (got != want)
                return std::to_string(got.size()) + " records where " + std::to_string(want.size()) +
                       " were due, or others";
        }

        std::vector<stream> out = fifo_ ? streams_ : files();
        std::string plain;
        std::vector<std::string> plains;
        for (const auto &s : out) {
            std::string part;
            std::string error = state_.log_timestamps ? take_stamps_off(s, utc_stamp(since_), utc_stamp(until), &part)
                                                      : (part = s.data, "");
            if (!error.empty())
                return error;
            plain += part;
            plains.push_back(part);
        }
        if (plain != written_)
            return "the sink got " + std::to_string(plain.size()) + " bytes without stamps of the " +
                   std::to_string(written_.size()) + " written, or others";
        return fifo_ ? "" : check_rotation(out, plains);
    }

    // The archives in their order, then the file.
    std::vector<stream> files()
    {
        std::vector<std::pair<archive_key, std::string>> archives;
        DIR *d = opendir(dir_.c_str());
        while (struct dirent *e = readdir(d)) {
            archive_key key;
            if (parse_archive_name("out.log", e->d_name, &key))
                archives.emplace_back(key, e->d_name);
        }
        closedir(d);
        std::sort(archives.begin(), archives.end(),
                  [](const auto &a, const auto &b) { return archive_older(&a.first, &b.first); });
        std::vector<std::string> names;
        for (const auto &a : archives)
            names.push_back(a.second);
        names.push_back("out.log");
        std::vector<stream> out;
        for (const auto &name : names) {
            std::string path = dir_ + "/" + name;
            stream s;
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            char buf[1 << 16];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0)
                s.data.append(buf, static_cast<size_t>(n));
            struct stat st;
            fstat(fd, &st);
            close(fd);
            for (size_t at : file_opened_[st.st_ino])
                s.opened.push_back(at);
            out.push_back(s);
        }
        return out;
    }

    std::string check_rotation(const std::vector<stream> &out, const std::vector<std::string> &plains)
    {
        std::vector<size_t> ends = piece_ends(written_);
        size_t at = 0;
        for (size_t i = 0; i < out.size(); i++) {
            if (out[i].data.size() > state_.rotation.max_size)
                return "file " + std::to_string(i) + " of " + std::to_string(out[i].data.size()) + " bytes";
            at += plains[i].size();
            if (at > 0 && !std::binary_search(ends.begin(), ends.end(), at))
                return "file " + std::to_string(i) + " ends inside a piece";
            if (i + 1 == out.size() || plains[i + 1].empty())
                continue;
            // The next file's first piece, as it would have gone on here.
            size_t piece = *std::upper_bound(ends.begin(), ends.end(), at) - at;
            const stream &s = out[i];
            bool line_start = s.data.empty() || s.data.back() == '\n' ||
                              std::find(s.opened.begin(), s.opened.end(), s.data.size()) != s.opened.end();
            if (s.data.size() + piece + (state_.log_timestamps && line_start ? LOG_STAMP_LEN : 0) <=
                state_.rotation.max_size)
                return "file " + std::to_string(i) + " rotated with room for the next piece";
        }
        return "";
    }

    choices *pick_;
    supervisor_state state_;
    std::string dir_, path_, socket_path_;
    bool fifo_ = false;
    int pipe_wr_ = -1;
    int fifo_rd_ = -1;
    std::vector<int> left_fds_;
    std::vector<size_t> left_;
    std::vector<stream> streams_;
    std::map<ino_t, std::vector<size_t>> file_opened_;
    std::unique_ptr<records> records_;
    std::string pipe_, written_;
    chunk_model model_;
    struct timespec since_;
};

} // namespace output_model
