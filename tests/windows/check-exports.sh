#!/bin/sh
# check-exports.sh OBJDUMP DLL "NAMES" [DLL "NAMES"]...: each DLL's export table holds exactly
# the names given (in any order), nothing more and nothing less.
objdump=$1
shift
status=0
while [ $# -ge 2 ]; do
  dll=$1 want=$(printf '%s\n' $2 | sort)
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
