#!/bin/sh
# Makes the 64-bit wine prefix the PE32 tests run in, once: WOW64, a 32-bit program in a
# 64-bit prefix, as the shipped programs run on 64-bit Windows. Its own prefix, so that one
# made before 32-bit wine was installed (without the 32-bit system DLLs) is never used.
# Usage: wineprefix.sh <prefix directory>
prefix=$1
dll=$prefix/drive_c/windows/syswow64/kernel32.dll
[ -f "$dll" ] && exit 0
if [ ! -x /usr/lib/wine/wine ]; then
  echo "32-bit wine (wine32:i386) is not installed: the PE32 tests cannot run"; exit 1
fi
rm -rf "$prefix"
WINEPREFIX=$prefix WINEDEBUG=-all /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
# The prefix's own wine server goes with the command that made it.
WINEPREFIX=$prefix wineserver -w
[ -f "$dll" ] || { echo "wineboot made no 32-bit system DLLs in $prefix"; exit 1; }
echo "made the wine prefix $prefix"
