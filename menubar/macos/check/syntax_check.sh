#!/bin/sh
# Syntax check of the macOS shell on a machine without macOS: compiles every
# .mm file of menubar/macos with clang against GNUstep's AppKit and
# Foundation headers plus the declaration-only stand-ins in check/include,
# with warnings as errors; then proves that the check catches faults by
# compiling each file of check/faults, all of which must fail.
#
#   syntax_check.sh SOURCE_DIR [CLANGXX]
set -u
src=${1:?source folder}
cxx=${2:-clang++}
gnustep=/usr/include/GNUstep
check="$src/menubar/macos/check"

compile() {
  "$cxx" -fsyntax-only -x objective-c++ -std=c++20 \
    -fobjc-arc -fblocks -fobjc-runtime=gnustep-2.0 \
    -Wall -Wextra -Wno-unused-parameter -Wundeclared-selector -Werror \
    -DLUMORA_MENUBAR_WEB_HOST='"catalog.example.com"' \
    -I "$src" -isystem "$check/include" -isystem "$gnustep" \
    -include "$check/include/lumora_check_prelude.h" \
    "$1"
}

status=0
for f in "$src"/menubar/macos/*.mm; do
  if compile "$f"; then
    echo "ok    $f"
  else
    echo "FAIL  $f"
    status=1
  fi
done
for f in "$check"/faults/*.mm; do
  if compile "$f" 2>/dev/null; then
    echo "FAIL  $f compiled, but the check must reject it"
    status=1
  else
    echo "ok    $f rejected"
  fi
done
exit $status
