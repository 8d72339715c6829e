/* SPDX-License-Identifier: MIT */
/* The .COM image: one 64 KiB segment that DOS loads at offset 100h, after
   the program segment prefix. The BSS and the stack follow the image in
   the same segment; the link fails when they do not fit. The link is an
   ELF file, from which objcopy takes the image (and the NE writer the DOS
   part of ZORVELIN.EXE). */
OUTPUT_FORMAT(elf32-i386)
ENTRY(_start)

StackSize = 4096;

SECTIONS
{
    . = 0x100;
    .text : { *(.text.entry) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
    __image_end = .;
    .bss (NOLOAD) : ALIGN(2) { __bss_start = .; *(.bss .bss.*) *(COMMON) . = ALIGN(2); __bss_end = .; }
    . = ALIGN(16);
    . += StackSize;
    __stack_top = .;
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}

ASSERT(__stack_top <= 0xFFFE, "code, data, buffers and stack do not fit in one 64 KiB segment")
ASSERT(SIZEOF(.init_array) == 0, "static constructors are never run in this image")
