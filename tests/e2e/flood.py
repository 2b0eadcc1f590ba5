"""A flood of lines of random lengths written in blocks of random sizes, the
same for the same seed: run as a command, it writes them to standard output;
imported, it makes the same bytes for the test to compare with.

    python3 flood.py SEED MIB     MIB MiB in all, or without end when 0
"""

import os
import random
import sys

MAX_LINE = 9000
MAX_BLOCK = 1 << 20


def lines(seed):
    """Lines of 1 to MAX_LINE bytes, newline included, each naming its number
    so that a lost or repeated piece shows."""
    rng = random.Random(seed)
    number = 0
    while True:
        length = rng.randint(1, MAX_LINE)
        head = b"%d " % number
        body = (head + bytes([97 + number % 26]) * length)[:length - 1]
        yield body + b"\n"
        number += 1


def stream(seed, total=None):
    """The bytes in the blocks they are written in; total cuts the stream."""
    rng = random.Random(seed + 1)
    pending = bytearray()
    made = 0
    for line in lines(seed):
        pending += line
        block = rng.randint(1, MAX_BLOCK)
        while len(pending) >= block:
            if total is not None and made + block >= total:
                yield bytes(pending[:total - made])
                return
            yield bytes(pending[:block])
            del pending[:block]
            made += block
            block = rng.randint(1, MAX_BLOCK)


def main():
    seed, mib = int(sys.argv[1]), int(sys.argv[2])
    for block in stream(seed, mib << 20 if mib else None):
        view = memoryview(block)
        while view:
            view = view[os.write(1, view):]


if __name__ == "__main__":
    main()
