/* A stand-in application image for the self-update tests: a real program
 * of this machine (as the updater demands of a release) whose behaviour is
 * set by text appended to its own file, after a line "#larko-image":
 *   marker=PATH   append this process's id to PATH first
 *   exec=PATH     then become PATH (a shell of the copied layout)
 *   exit=N        or end at once with status N
 * Appending text keeps the program runnable, so each test makes its old
 * image and its releases from this one file. */
#define _GNU_SOURCE  /* memmem */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char text[1 << 16];

int main(int argc, char** argv) {
  (void)argc;
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 126;
  off_t size = lseek(fd, 0, SEEK_END);
  off_t from = size > (off_t)sizeof text - 1 ? size - (off_t)(sizeof text - 1) : 0;
  ssize_t got = pread(fd, text, sizeof text - 1, from);
  close(fd);
  if (got <= 0) return 126;
  text[got] = '\0';
  char* settings = NULL;
  for (char* at = text; (at = memmem(at, (size_t)(text + got - at), "\n#larko-image\n", 14));
       at += 14)
    settings = at + 14;
  if (!settings) return 126;

  const char* exec_path = NULL;
  for (char* line = strtok(settings, "\n"); line; line = strtok(NULL, "\n")) {
    if (strncmp(line, "marker=", 7) == 0) {
      FILE* marker = fopen(line + 7, "a");
      if (marker) {
        fprintf(marker, "%ld\n", (long)getpid());
        fclose(marker);
      }
    } else if (strncmp(line, "exit=", 5) == 0) {
      return atoi(line + 5);
    } else if (strncmp(line, "exec=", 5) == 0) {
      exec_path = line + 5;
    }
  }
  if (!exec_path) return 126;
  argv[0] = (char*)exec_path;
  execv(exec_path, argv);
  perror(exec_path);
  return 127;
}
