#!/bin/sh
# The include check refuses each kind of include against the layers and lets the allowed
# ones through. Usage: check_layers_test.sh <scripts/check-layers>
set -u
check=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0

# make <file> <included>...: a fresh source folder holding the file and every folder named.
make_tree() {
  rm -rf "$root/src"
  for d in platform kernel account tools supplier_tunnel antigravity shell core; do mkdir -p "$root/src/$d"; done
  file=$1
  shift
  mkdir -p "$(dirname "$root/src/$file")"
  : >"$root/src/$file"
  for inc in "$@"; do echo "#include \"$inc\"" >>"$root/src/$file"; done
}

expect() {  # expect <pass|fail> <file> <included>...
  want=$1
  shift
  make_tree "$@"
  if "$check" "$root/src" 2>/dev/null; then got=pass; else got=fail; fi
  if [ "$got" != "$want" ]; then
    echo "expected $want: $*" >&2
    failures=$((failures + 1))
  fi
}

expect fail platform/a.cpp kernel/app.hpp
expect fail kernel/a.hpp account/api.hpp
expect fail kernel/a.hpp core/dispatcher.hpp
expect fail account/a.cpp core/dispatcher.hpp
expect fail account/a.cpp tools/tool_status.hpp
expect fail tools/a.cpp supplier_tunnel/status.hpp
expect fail supplier_tunnel/a.cpp account/api.hpp
expect fail antigravity/a.cpp shell/bridge.hpp
expect fail shell/a.cpp core/dispatcher.hpp
expect fail shell/a.cpp account/api.hpp
expect fail "account/a b.cpp" core/prefs.hpp
expect fail newlayer/a.cpp platform/json.hpp

expect pass platform/a.cpp platform/json.hpp fallback.hpp
expect pass kernel/a.hpp platform/json.hpp kernel/app.hpp
expect pass account/a.cpp kernel/app.hpp platform/http.hpp account/api.hpp
expect pass tools/a.cpp account/api.hpp kernel/command.hpp tools/catalog.hpp
expect pass shell/a.cpp kernel/command.hpp platform/log.hpp shell/bridge.hpp
expect pass core/a.cpp shell/desktop_shell.hpp tools/watch.hpp antigravity/ca.hpp account/auth.hpp
expect pass main.cpp core/start_modes.hpp
expect pass account/a.cpp gtest/gtest.h nlohmann/json.hpp

exit $((failures != 0))
