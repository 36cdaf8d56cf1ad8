// SPDX-License-Identifier: MIT
/* System-call numbers: the one table shared by the runtime and the kernel. */
#ifndef VARDEK_LIB_SYSCALL_NR_H
#define VARDEK_LIB_SYSCALL_NR_H

/* Numbered consecutively from 0; the call number travels at the user stack
   pointer of an `int 0x30` trap. */
enum {
  SYS_HALT,     /* 0: halt the system */
  SYS_EXIT,     /* 1: end this process */
  SYS_EXEC,     /* 2: start another process */
  SYS_WAIT,     /* 3: wait for a child process */
  SYS_CREATE,   /* 4: create a file */
  SYS_REMOVE,   /* 5: delete a file */
  SYS_OPEN,     /* 6: open a file */
  SYS_FILESIZE, /* 7: size of an open file */
  SYS_READ,     /* 8: read from a descriptor */
  SYS_WRITE,    /* 9: write to a descriptor */
  SYS_SEEK,     /* 10: set a file position */
  SYS_TELL,     /* 11: get a file position */
  SYS_CLOSE,    /* 12: close a descriptor */
  SYS_MMAP,     /* 13: map a file into memory */
  SYS_MUNMAP,   /* 14: remove a mapping */
  SYS_CHDIR,    /* 15: change the current directory */
  SYS_MKDIR,    /* 16: create a directory */
  SYS_READDIR,  /* 17: read a directory entry */
  SYS_ISDIR,    /* 18: is a descriptor a directory */
  SYS_INUMBER   /* 19: inode number of a descriptor */
};

#endif
