/* SPDX-License-Identifier: MIT */
/* Counts the words of the files named on its command line. */
#include <stdio.h>
#include <syscall.h>

/* Returns the number of words (runs of characters other than spaces and
   newlines) in the NUL-terminated TEXT. */
int count_words(const char *text) {
  int words = 0;
  int in_word = 0;
  for (; *text != '\0'; ++text) {
    const int space = *text == ' ' || *text == '\n';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

/* Returns the number of words in the file NAME, or -1 (with a line on the
   console) when it cannot be opened. */
int count_file_words(const char *name) {
  char text[512];
  const int fd = open(name);
  if (fd < 0) {
    printf("cannot open %s\n", name);
    return -1;
  }
  const int size = read(fd, text, sizeof text - 1);
  close(fd);
  text[size < 0 ? 0 : size] = '\0';
  return count_words(text);
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) printf("%s: %d\n", argv[i], count_file_words(argv[i]));
  return 0;
}
