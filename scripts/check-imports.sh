#!/usr/bin/env bash
# relay.exe must be self-contained: it may import only DLLs that ship with
# Windows itself (KERNEL32 and the system C runtime), nothing of the compiler's.
# Usage: check-imports.sh RELAY.EXE [OBJDUMP]
set -euo pipefail
exe="$1"
objdump="${2:-objdump}"
dlls="$("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)"
[ -n "$dlls" ] || { echo "no import table read from $exe" >&2; exit 1; }
bad="$(echo "$dlls" | grep -vxE 'kernel32\.dll|msvcrt\.dll' || true)"
if [ -n "$bad" ]; then
    echo "relay.exe imports DLLs that do not come with Windows: $bad" >&2
    exit 1
fi
echo "relay.exe imports only: $(echo $dlls)"
