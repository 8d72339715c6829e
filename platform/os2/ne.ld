/* SPDX-License-Identifier: MIT */
/* The two segments of the NE program, each from offset 0: code, and the
   automatic data segment (initialised data, then the BSS; the loader adds
   the stack above them). The load addresses only keep the two apart here.
   The NE writer takes the .text and .data sections as the two segments'
   file data and the end of .bss as the data segment's size. */
OUTPUT_FORMAT(elf32-i386)
ENTRY(_start)

StackSize = 4096;
ImportSlots = 8;

SECTIONS
{
    .text 0 : AT(0) { *(.text.entry) *(.text .text.*) }
    .data 0 : AT(0x10000) {
        LONG(0) /* a guard: offset 0 is the null pointer, never an object */
        __imports = .;
        KEEP(*(.imports))
        __imports_end = .;
        *(.rodata .rodata.*)
        *(.data .data.*)
    }
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
    .bss (NOLOAD) : ALIGN(2) { __bss_start = .; *(.bss .bss.*) *(COMMON) . = ALIGN(2); __bss_end = .; }
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}

ASSERT(__imports == 4 && __imports_end - __imports == ImportSlots * 4,
       "the import slots must be the 8 far pointers at offset 4 of the data segment")
ASSERT(SIZEOF(.text) <= 0x10000, "the code does not fit in one 64 KiB segment")
ASSERT(__bss_end + StackSize <= 0xFFF0, "data, buffers and stack do not fit in one 64 KiB segment")
ASSERT(SIZEOF(.init_array) == 0, "static constructors are never run in this program")
