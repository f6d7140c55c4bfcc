/*
 * peak_rss: runs a command and writes its peak resident memory in KiB to
 * standard error as "peak_rss: N". Linked statically and kept tiny, since
 * the peak that the kernel reports includes the process's size before exec.
 * Exits with the command's status.
 *
 * usage: peak_rss command [argument ...]
 */
#include <sys/resource.h>
#include <sys/wait.h>

#include <stdio.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
	struct rusage usage;
	int status;
	pid_t pid;

	if (argc < 2) {
		fputs("usage: peak_rss command [argument ...]\n", stderr);
		return 2;
	}
	pid = fork();
	if (pid < 0) {
		perror("peak_rss: fork");
		return 2;
	}
	if (pid == 0) {
		execvp(argv[1], argv + 1);
		perror("peak_rss: exec");
		_exit(127);
	}
	if (wait4(pid, &status, 0, &usage) < 0) {
		perror("peak_rss: wait4");
		return 2;
	}
	fprintf(stderr, "peak_rss: %ld\n", usage.ru_maxrss);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
