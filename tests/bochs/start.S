// A multiboot image's entry: the loader leaves it in 32-bit protected mode
// with paging off. It sets up a stack, lets SSE and AVX-512 run (CR0.MP,
// CR4.OSFXSR, OSXMMEXCPT and OSXSAVE, and XCR0 with the x87, SSE, AVX,
// opmask and zmm states), calls bochs_main and asks the emulator to end.
.section .multiboot, "a"
.align 4
.long 0x1BADB002
.long 0
.long -(0x1BADB002)

.section .text
.global _start
_start:
  mov $stack_top, %esp
  mov %cr0, %eax
  and $~4, %eax            // EM off
  or $2, %eax              // MP on
  mov %eax, %cr0
  mov %cr4, %eax
  or $((1 << 9) | (1 << 10) | (1 << 18)), %eax
  mov %eax, %cr4
  xor %ecx, %ecx
  xor %edx, %edx
  mov $0xE7, %eax
  xsetbv
  call bochs_main
  // Bochs ends when "Shutdown" is written to port 0x8900.
  mov $0x8900, %dx
  mov $shutdown, %esi
1:
  movb (%esi), %al
  test %al, %al
  jz 2f
  outb %al, %dx
  inc %esi
  jmp 1b
2:
  cli
  hlt
  jmp 2b

.section .rodata
shutdown:
  .asciz "Shutdown"

.section .bss
.align 64
  .skip 65536
stack_top:

.section .note.GNU-stack, "", @progbits
