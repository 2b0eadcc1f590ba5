/* The least relay procward can be held to: read at most 4095 bytes from
 * standard input, write each chunk once to standard output, until end of
 * file. No line handling, no event queue. */
#include "chunk_relay.h"

int main(void)
{
    return chunk_relay(-1);
}
