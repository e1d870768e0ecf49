#!/usr/bin/env bash
# The C interface's shared library exports the relay_ names and nothing else:
# every defined dynamic symbol that is not absolute (a version node is) of
# librelay.so, or every name in relay.dll's export table.
# Usage: check_exports.sh LIBRARY NM OBJDUMP
set -euo pipefail
library="$1"
nm="${2:-nm}"
objdump="${3:-objdump}"
case "$library" in
    *.dll)
        names="$("$objdump" -p "$library" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
                 sed -n 's/^\s*\[\s*[0-9]*\]\s*//p')" ;;
    *)
        names="$("$nm" -D --defined-only "$library" | awk '$2 != "A" { print $3 }' | sed 's/@.*//')" ;;
esac
[ -n "$names" ] || { echo "no exported names read from $library" >&2; exit 1; }
bad="$(echo "$names" | grep -v '^relay_' || true)"
if [ -n "$bad" ]; then
    echo "$library exports names that are not relay_ ones:" >&2
    echo "$bad" >&2
    exit 1
fi
echo "$library exports $(echo "$names" | wc -l) names, all relay_"
