// SPDX-License-Identifier: MIT
/* The system-call wrappers: one plain function per call of the Vardek kernel. */
#ifndef VARDEK_LIB_USER_SYSCALL_H
#define VARDEK_LIB_USER_SYSCALL_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Identifies a process. */
typedef int pid_t;
/* Identifies a memory mapping. */
typedef int mapid_t;

/* Halts the whole system. Never returns. */
__attribute__((noreturn)) void halt(void);
/* Ends this process with exit status STATUS. Never returns. */
__attribute__((noreturn)) void exit(int status);
/* Starts a process running the program FILE; returns its identifier. */
pid_t exec(const char *file);
/* Waits for the process PID; returns the kernel's answer. */
int wait(pid_t pid);
/* Creates FILE, INITIAL_SIZE bytes long; true when the kernel answers non-zero. */
bool create(const char *file, unsigned int initial_size);
/* Deletes FILE; true when the kernel answers non-zero. */
bool remove(const char *file);
/* Opens FILE; returns the descriptor the kernel answers. */
int open(const char *file);
/* Returns the size in bytes of the file open as FD. */
int filesize(int fd);
/* Reads up to SIZE bytes from FD into BUFFER; returns the kernel's answer. */
int read(int fd, void *buffer, unsigned int size);
/* Writes SIZE bytes of BUFFER to FD (1 is the console); returns the kernel's answer. */
int write(int fd, const void *buffer, unsigned int size);
/* Sets the position of FD to POSITION. */
void seek(int fd, unsigned int position);
/* Returns the position of FD. */
unsigned int tell(int fd);
/* Closes FD. */
void close(int fd);
/* Maps the file open as FD at ADDR; returns the mapping's identifier. */
mapid_t mmap(int fd, void *addr);
/* Removes the mapping MAPID. */
void munmap(mapid_t mapid);
/* Makes DIR the current directory; true when the kernel answers non-zero. */
bool chdir(const char *dir);
/* Creates the directory DIR; true when the kernel answers non-zero. */
bool mkdir(const char *dir);
/* Stores the next entry name of the directory open as FD into NAME; true when
   the kernel answers non-zero. */
bool readdir(int fd, char *name);
/* Whether FD is open on a directory. */
bool isdir(int fd);
/* Returns the number that identifies the file or directory open as FD. */
int inumber(int fd);

#ifdef __cplusplus
}
#endif

#endif
