#!/bin/sh
# check-exports.sh OBJDUMP DLL "NAMES" [DLL "NAMES"]...
#   each DLL's export table holds exactly the names given (in any order).
# check-exports.sh --imports OBJDUMP DLL FROM "NAMES"
#   DLL imports exactly the names given from the library FROM, by name.
imports=
if [ "$1" = --imports ]; then
  imports=1
  shift
fi
objdump=$1
shift
status=0
names_of() { printf '%s\n' $1 | sort; }
if [ -n "$imports" ]; then
  dll=$1 from=$2 want=$(names_of "$3")
  have=$("$objdump" -p "$dll" | sed -n "/DLL Name: $from/,/^\$/p" |
    sed -n 's/^[[:space:]]*[0-9a-f]\{1,\}[[:space:]]\{1,\}[0-9]\{1,\}[[:space:]]\{1,\}\([A-Za-z_][A-Za-z0-9_]*\)$/\1/p' |
    sort)
  if [ "$have" != "$want" ]; then
    echo "$dll imports from $from:"; echo "$have"; echo "expected:"; echo "$want"
    exit 1
  fi
  echo "$dll imports from $from: $(echo $have)"
  exit 0
fi
while [ $# -ge 2 ]; do
  dll=$1 want=$(names_of "$2")
  shift 2
  have=$("$objdump" -p "$dll" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
  if [ "$have" != "$want" ]; then
    echo "$dll exports:"; echo "$have"; echo "expected:"; echo "$want"
    status=1
  else
    echo "$dll: $(echo $have)"
  fi
done
exit $status
