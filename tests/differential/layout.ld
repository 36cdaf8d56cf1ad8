/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Both executables of a differential program: the common code (.body, its
   tables, .bdata) at the same addresses, whatever each platform's start-up
   and exit take. Code read-and-execute, data read-write, the stack never
   executable (a Linux i386 program without PT_GNU_STACK gets readable
   memory executable). */
ENTRY(_start)
PHDRS {
  text PT_LOAD FILEHDR PHDRS FLAGS(5);
  data PT_LOAD FLAGS(6);
  stack PT_GNU_STACK FLAGS(6);
}
SECTIONS {
  . = 0x08048000 + SIZEOF_HEADERS;
  .start : { *(.start) } :text
  . = 0x08049000;
  .body : { *(.body) } :text
  . = 0x08068000;
  .tables : { *(.tables) } :text
  . = 0x08070000;
  .exit : { *(.exit) } :text
  . = 0x08100000;
  .bdata : { *(.bdata) } :data
  . = 0x08108000;
  .data : { *(.data) *(.bss) } :data
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
