#!/bin/sh
# The window module that the executable carries has no debug information; its debug file
# lies next to the executable, the module names it (a debug link whose CRC gdb checks) and
# shares its build id, under which the build's folder debug/ and the install step hold it
# for debuggers. gdb finds the module's source lines each way.
# Usage: window_debug_test.sh <program> <debug file> <build folder> <module as built>
# Exits 77 (skipped) for a build without debug information.
set -u
program=$(realpath -m "$1") debug_file=$(realpath -m "$2") build=$3 built_module=$4
readelf -SW "$built_module" | grep -q '\.debug_info' || { echo "a build without debug information"; exit 77; }
work=$(mktemp -d /tmp/tva-window-debug-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "window_debug_test: $*" >&2
  exit 1
}
gdb_batch() { gdb -batch -nx -iex 'set debuginfod enabled off' "$@" 2>&1; }

# The module's bytes as the executable carries them.
mkdir "$work/link" "$work/build-id"
gdb_batch -ex "dump binary memory $work/module.so &tva_window_module_begin &tva_window_module_end" "$program" >/dev/null
[ -s "$work/module.so" ] || fail "the module's bytes could not be read from $program"
sections=$(readelf -SW "$work/module.so") || fail "the carried module is no ELF file"
if printf '%s\n' "$sections" | grep -q '\.debug_'; then
  fail "the carried module holds debug information:
$(printf '%s\n' "$sections" | grep '\.debug_')"
fi
printf '%s\n' "$sections" | grep -q '\.gnu_debuglink' || fail "the carried module has no debug link"

[ "$(dirname "$debug_file")" = "$(dirname "$program")" ] || fail "$debug_file is not next to $program"
[ -f "$debug_file" ] || fail "no debug file $debug_file"
readelf -SW "$debug_file" | grep -q '\.debug_info' || fail "$debug_file holds no debug information"

# Whether gdb finds the source line of the module's start, for the module alone.
has_lines() {
  module=$1
  shift
  gdb_batch "$@" -ex 'info line tva_window_main' "$module" | grep -qE '^Line [0-9]+ of ".*startup\.cpp"'
}
cp "$work/module.so" "$work/link/module.so"
cp "$work/module.so" "$work/build-id/module.so"
has_lines "$work/build-id/module.so" && fail "gdb finds the module's lines with no debug file"
# Through the debug link: the debug file beside the module, under the name the link holds.
ln -s "$debug_file" "$work/link/$(basename "$debug_file")"
has_lines "$work/link/module.so" || fail "gdb does not find the debug file through the module's debug link"
# Through the build id: in the build's folder debug/, and where the install step puts it.
has_lines "$work/build-id/module.so" -iex "set debug-file-directory $build/debug" ||
  fail "gdb does not find the debug file by build id in $build/debug"
cmake --install "$build" --component debug --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  fail "installing the debug file failed: $(cat "$work/install.log")"
[ -f "$(echo "$work/prefix/lib/debug/.build-id/"*/*.debug)" ] || fail "the install step placed no debug file by build id"
has_lines "$work/build-id/module.so" -iex "set debug-file-directory $work/prefix/lib/debug" ||
  fail "gdb does not find the installed debug file by build id"
exit 0
