/*
 * fgets_loop: the plainest C program of marrowcaster's design, as a
 * yardstick for instructions and memory: fgets into one 256-byte buffer,
 * strlen, one send. It drops what follows a zero byte and checks nothing
 * after the connect, so it is never used for correctness.
 *
 * usage: fgets_loop host
 */
#include <sys/socket.h>

#include <netdb.h>
#include <netinet/in.h>

#include <stdio.h>
#include <string.h>

/* marrowcaster's port, from its header, as the build writes it for C. */
#include "marrowcaster_bounds.h"

int main(int argc, char *argv[])
{
	struct hostent *entry;
	struct sockaddr_in server;
	char line[256];
	int fd;

	if (argc != 2)
		return 2;
	entry = gethostbyname(argv[1]);
	if (entry == NULL)
		return 1;
	memset(&server, 0, sizeof server);
	server.sin_family = AF_INET;
	server.sin_port = htons(marrowcaster_server_port);
	memmove(&server.sin_addr, entry->h_addr_list[0], 4);
	fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0 || connect(fd, (struct sockaddr *)&server, sizeof server) < 0)
		return 1;

	while (fgets(line, sizeof line, stdin) != NULL) {
		line[255] = '\0';
		send(fd, line, strlen(line) + 1, 0);
	}
	return 0;
}
