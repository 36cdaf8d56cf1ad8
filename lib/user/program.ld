/* SPDX-License-Identifier: MIT */
/* Layout of a Vardek executable: one R+X segment at the conventional base
   holding code and constant data, one R+W segment holding initialised then
   zero-initialised data, and a non-executable stack request. Nothing else:
   no notes, no unwind tables, no interpreter. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

PHDRS
{
  text  PT_LOAD FILEHDR PHDRS FLAGS(5);   /* R+X */
  data  PT_LOAD FLAGS(6);                 /* R+W */
  stack PT_GNU_STACK FLAGS(6);            /* R+W */
}

SECTIONS
{
  . = 0x08048000 + SIZEOF_HEADERS;
  .text   : { *(.text.startup .text.startup.*) *(.text.hot .text.hot.*)
              *(.text .text.*) *(.text.unlikely .text.unlikely.*) } :text
  /* The constructor and destructor tables close the constant data, between
     the markers of entry.cc, which _start walks; .ctors and .dtors are the
     older names of the same tables; .hooks.destructors (atexit.cc) runs the
     objects' destructors first of all. No section header of their own. */
  .rodata : { *(.rodata .rodata.*)
              . = ALIGN(4);
              KEEP(*(.hooks.begin))
              KEEP(*(.preinit_array))
              KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))
              KEEP(*(.init_array .ctors))
              KEEP(*(.hooks.middle))
              KEEP(*(SORT_BY_INIT_PRIORITY(.fini_array.*) SORT_BY_INIT_PRIORITY(.dtors.*)))
              KEEP(*(.fini_array .dtors))
              KEEP(*(.hooks.destructors))
              KEEP(*(.hooks.end)) } :text

  /* Next page, keeping the file offset congruent so the segment maps directly. */
  . = ALIGN(0x1000) + (. & 0xfff);
  .data   : { *(.data .data.*) } :data
  .bss    : { *(.bss .bss.*) *(COMMON) } :data

  /* Debug sections stay (they are not loaded); everything else that would add
     a program header or a loaded byte goes. */
  /DISCARD/ : { *(.note .note.*) *(.eh_frame .eh_frame_hdr .gcc_except_table)
                *(.comment) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr)
                *(.hash) *(.gnu.hash) *(.rel.*) *(.got) *(.got.plt) *(.plt) }
}
