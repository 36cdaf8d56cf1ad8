// SPDX-License-Identifier: GPL-2.0-or-later
// Copies notes.txt to the console through a descriptor, then fails to
// remove a file that is not there: calls on a path, on a descriptor, and one
// that fails, for the trace's options and the summary.
#include <syscall.h>

int main(void) {
  const int fd = open("notes.txt");
  if (fd < 0) return 1;
  char buffer[64];
  const int n = read(fd, buffer, sizeof buffer);
  if (n > 0) write(1, buffer, static_cast<unsigned>(n));
  close(fd);
  return remove("missing") ? 2 : 0;
}
