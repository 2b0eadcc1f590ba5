/* What any detaching program has to pay: start, daemon(1, 0), exit. The
 * detached copy exits at once, as `procward -f true` would after its exec. */
#include <stdlib.h>
#include <unistd.h>

int main(void)
{
    if (daemon(1, 0) == -1)
        return 1;
    return 0;
}
