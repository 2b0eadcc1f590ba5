/*
 * Checks parse_notify_message, which turns a datagram and its length into a ready flag, a status
 * slice and a timeout extension. The first test walks a table of datagrams and compares the parsed
 * fields with each row. The second passes two shorter lengths over one buffer, to show that the
 * length and not a terminator bounds the parse.
 */
#include "procward/readiness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct MessageCase {
    std::string datagram;
    bool ready;
    const char *status; // null: none
    // -1 means no usable extension, which keeps it apart from 0, a value a message may carry.
    int64_t extend_usec;
};

// systemd's protocol: assignments one a line; procward takes READY=1,
// STATUS= and EXTEND_TIMEOUT_USEC=, the last of each winning.
const MessageCase MESSAGE_CASES[] = {
    {"READY=1", true, nullptr, -1},
    {"READY=1\n", true, nullptr, -1},
    {"READY=1\nSTATUS=Processing requests...", true, "Processing requests...", -1},
    {"STATUS=loading\nREADY=1\nSTATUS=up", true, "up", -1},
    {"STATUS=", false, "", -1},
    {"STATUS=a=b\n", false, "a=b", -1},
    {"READY=0", false, nullptr, -1},
    {"READY=11", false, nullptr, -1},
    {"READY=1\nREADY=0", false, nullptr, -1},
    {"READY", false, nullptr, -1},
    {"ready=1", false, nullptr, -1},
    {" READY=1", false, nullptr, -1},
    {"BARRIER=1", false, nullptr, -1},
    {"MAINPID=42\nWATCHDOG=1\nSTOPPING=1", false, nullptr, -1},
    {"EXTEND_TIMEOUT_USEC=5000000", false, nullptr, 5000000},
    {"EXTEND_TIMEOUT_USEC=0", false, nullptr, 0},
    {"EXTEND_TIMEOUT_USEC=1\nEXTEND_TIMEOUT_USEC=2", false, nullptr, 2},
    {"EXTEND_TIMEOUT_USEC=", false, nullptr, -1},
    {"EXTEND_TIMEOUT_USEC=-1", false, nullptr, -1},
    {"EXTEND_TIMEOUT_USEC=10s", false, nullptr, -1},
    {"EXTEND_TIMEOUT_USEC= 10", false, nullptr, -1},
    // Past what nanoseconds on a 64-bit clock hold: no number.
    {"EXTEND_TIMEOUT_USEC=9223372036854776", false, nullptr, -1},
    {"EXTEND_TIMEOUT_USEC=9223372036854775", false, nullptr, 9223372036854775},
    {"", false, nullptr, -1},
    {"\n\n", false, nullptr, -1},
    {std::string("STATUS=with\0nul\nREADY=1", 23), true, nullptr, -1},
};

TEST(Readiness, NotifyMessagesSayWhatTheySay)
{
    for (const MessageCase &c : MESSAGE_CASES) {
        SCOPED_TRACE(c.datagram);
        // Left uninitialised: the checks below need the parse to set its fields even when the
        // datagram is empty.
        struct notify_message m;
        parse_notify_message(c.datagram.data(), c.datagram.size(), &m);
        EXPECT_EQ(m.ready, c.ready);
        EXPECT_EQ(m.extend_usec, c.extend_usec);
        // The table's status is a C string and would end at the NUL, so the 8-byte value is
        // spelled out here with its length.
        if (c.datagram.find('\0') != std::string::npos) {
            // A NUL is a byte of the value like any other.
            ASSERT_NE(m.status, nullptr);
            EXPECT_EQ(std::string(m.status, m.status_len), std::string("with\0nul", 8));
        } else if (c.status == nullptr) {
            EXPECT_EQ(m.status, nullptr);
        } else {
            // "STATUS=" must give a non-null status of length 0, which differs from having no
            // STATUS line.
            ASSERT_NE(m.status, nullptr);
            EXPECT_EQ(std::string(m.status, m.status_len), c.status);
        }
    }
}

TEST(Readiness, AMessageIsReadOnlyWithinItsLength)
{
    const char text[] = "READY=1\nSTATUS=long";
    struct notify_message m;
    parse_notify_message(text, 5, &m);
    EXPECT_FALSE(m.ready) << "READY is cut short";
    // The first line takes 8 bytes and "STATUS=" 7, so 17 leaves two bytes of the value, though
    // "ng" follows in memory.
    parse_notify_message(text, 17, &m);
    EXPECT_TRUE(m.ready);
    ASSERT_NE(m.status, nullptr);
    EXPECT_EQ(std::string(m.status, m.status_len), "lo");
}

} // namespace
