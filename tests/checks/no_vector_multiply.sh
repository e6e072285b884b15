#!/bin/sh
# Disassembles an object file of the scalar models and fails if it holds a
# vector multiply (an optimiser that turned the models' arithmetic into one
# would share the multiplier under test), or if the models are missing
# from it (an empty disassembly proves nothing).
# Usage: no_vector_multiply.sh OBJDUMP OBJECT FUNCTION...
objdump=$1 object=$2
shift 2
listing=$("$objdump" -d -C --no-show-raw-insn "$object") || { echo "FAIL: $objdump could not read $object"; exit 1; }
for function in "$@"; do
  if ! printf '%s\n' "$listing" | grep -q "<tarvelo::$function("; then
    echo "FAIL: $function not found in $object"
    exit 1
  fi
done
multiplies=$(printf '%s\n' "$listing" | grep -E '[[:space:]](v?pmul|v?pmadd|vpdp|v?mulp|vfn?madd)[a-z0-9]*[[:space:]]')
if [ -n "$multiplies" ]; then
  printf '%s\n' "$multiplies"
  echo "FAIL: a vector multiply in the models"
  exit 1
fi
scalar=$(printf '%s\n' "$listing" | grep -c -E '[[:space:]]i?mul[lq]?[[:space:]]')
echo "PASS: no vector multiply; $scalar scalar multiplies"
