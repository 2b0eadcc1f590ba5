/* The smallest resident process to compare a supervisor with: a C program
 * that only sleeps until a signal ends it. */
#include <unistd.h>

int main(void)
{
    for (;;)
        pause();
}
