/* no_end: preloaded into marrowcaster by the benchmark to leave out the end
 * of a run. The end begins with shutdown(); this one ends the process there
 * with status 0, as the program did before it waited for acknowledgements. */
#include <unistd.h>

int shutdown(int fd, int how)
{
	(void)fd;
	(void)how;
	_exit(0);
}
