#!/bin/sh
# Builds the wide-model image (wide_models_bochs.cc with the tool's models
# and kernels, 32-bit, freestanding), boots it from a GRUB rescue ISO under Bochs with an
# Ice Lake-class processor (tigerlake: AVX512_IFMA, AVX512_VNNI, VL) and
# passes when the image says "RESULT pass". Exit 77 (skipped) without
# bochs, grub-mkrescue or a 32-bit compiler.
# Usage: run.sh C++-COMPILER SOURCE-DIR WORK-DIR
set -u
cxx=$1 src=$2 work=$3
here=$src/tests/bochs
for tool in bochs grub-mkrescue xorriso ld script; do
  command -v "$tool" > /dev/null 2>&1 || { echo "no $tool: skipped"; exit 77; }
done
[ -f /usr/share/bochs/BIOS-bochs-latest ] || { echo "no Bochs BIOS (bochsbios): skipped"; exit 77; }
rm -rf "$work" && mkdir -p "$work/iso/boot/grub" || exit 1
cd "$work" || exit 1
flags="-std=c++20 -m32 -O2 -ffreestanding -fno-pic -fno-exceptions -fno-rtti -fno-stack-protector
       -fno-asynchronous-unwind-tables -mgeneral-regs-only -nostdlib -I$src/src"
if ! echo 'int main(){}' | $cxx -m32 -x c++ -c -o probe.o - 2> /dev/null; then
  echo "no 32-bit compiler: skipped"; exit 77
fi
# The tool's kernels are built as the tool builds them, for their own
# extension (the image enables SSE and AVX state before any runs); so is
# the harness, which takes the check list's C++ headers (clang refuses
# those under -mgeneral-regs-only). The models keep to general registers.
kernel_flags=$(echo "$flags" | sed 's/-mgeneral-regs-only//')
$cxx $kernel_flags -c "$here/wide_models_bochs.cc" -o harness.o &&
  $cxx $flags -c "$src/src/checks/catalogue/wide_models.cc" -o models.o &&
  $cxx $kernel_flags -msse2 -c "$src/src/checks/kernels/kernels_sse2.cc" -o kernels_sse2.o &&
  $cxx $kernel_flags -mavx2 -c "$src/src/checks/kernels/kernels_avx2.cc" -o kernels_avx2.o &&
  $cxx $kernel_flags -mavx512bw -c "$src/src/checks/kernels/kernels_avx512.cc" -o kernels_avx512.o &&
  $cxx -m32 -c "$here/start.S" -o start.o &&
  ld -m elf_i386 --no-warn-rwx-segments -T "$here/link.ld" -o iso/boot/wide_models.elf start.o harness.o models.o \
    kernels_sse2.o kernels_avx2.o kernels_avx512.o ||
  exit 1
cp "$here/grub.cfg" iso/boot/grub/ && grub-mkrescue -o wide_models.iso iso > grub.log 2>&1 || { cat grub.log; exit 1; }
cat > bochsrc <<EOT
cpu: model=tigerlake, count=1, ips=200000000
memory: guest=64, host=64
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/bochs/VGABIOS-lgpl-latest
ata0-master: type=cdrom, path=$work/wide_models.iso, status=inserted
boot: cdrom
display_library: term
port_e9_hack: enabled=1
log: /dev/null
panic: action=fatal
clock: sync=none
EOT
# Debian's Bochs has its debugger built in and waits at reset: "c" goes on.
# Its text display needs a terminal, which script gives it.
echo c > commands
TERM=xterm timeout 600 script -q -c "bochs -q -f bochsrc -rc commands" /dev/null > bochs.out 2>&1 < /dev/null
tr -d '\r' < bochs.out | grep -a -E '^(FAIL|RESULT)' | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g'
grep -a -q 'RESULT pass' bochs.out
