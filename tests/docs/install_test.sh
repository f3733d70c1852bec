#!/usr/bin/env bash
# Builds the Debian package from a built tree, unpacks it into a temporary
# root, checks the installed layout and runs the installed program; scores
# the installed systemd unit's sandboxing (an exposure of 2.0 at most) and
# runs the installed program under the unit's restrictions
# (sandbox_test.sh). Then installs with cmake --install under another prefix
# and checks the paths follow that prefix.
#   install_test.sh <build folder>
# Exits 77 (skipped) when all passed but the sandboxed run needs root.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
has() { grep -qxF -- "$2" "$1" || { echo "--- $1:" >&2; cat "$1" >&2; fail "$1 lacks the line: $2"; }; }

# -- the package --
(cd "$build" && cpack -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail cpack; }
deb=$(ls "$work"/pkg/*.deb)
echo "package: $(basename "$deb")"
dpkg-deb -f "$deb" Package Version Architecture Depends

[ "$(dpkg-deb -f "$deb" Version)" = "1.0.7~beta1" ] || fail "version"
depends=$(dpkg-deb -f "$deb" Depends)
# Every library the program links to directly must come from a listed
# package (the libraries those load come with their packages' dependencies).
echo "$depends" | tr ',|' '\n\n' | sed 's/(.*//; s/ //g' >"$work/depends"
owner() {
  local p
  for p in "$1" "$(readlink -f "$1")" "${1#/usr}" "/usr$1"; do
    dpkg -S "$p" 2>/dev/null | head -1 | cut -d: -f1 && return 0
  done
  return 1
}
ldd "$build/bin/tarnwick" >"$work/ldd"
for soname in $(objdump -p "$build/bin/tarnwick" | awk '$1 == "NEEDED" {print $2}'); do
  lib=$(awk -v so="$soname" '$1 == so && $3 ~ /^\// {print $3}' "$work/ldd")
  [ -n "$lib" ] || lib=$(awk -v so="$soname" '$1 ~ "/" so "$" {print $1}' "$work/ldd")
  [ -n "$lib" ] || fail "ldd does not resolve $soname"
  pkg=$(owner "$lib") || fail "no package owns $lib"
  grep -qxF "$pkg" "$work/depends" || fail "Depends lacks $pkg (for $lib): $depends"
done

dpkg-deb --ctrl-tarfile "$deb" | tar -x -O ./conffiles >"$work/conffiles"
has "$work/conffiles" /etc/tarnwick/config.ini

root="$work/root"
dpkg -x "$deb" "$root"
[ -x "$root/usr/bin/tarnwick" ] || fail "usr/bin/tarnwick missing"
cmp "$root/etc/tarnwick/config.ini" "$source_dir/etc/config.ini" || fail "config.ini differs from etc/config.ini"
# The settings must be readable by the service's user, who owns nothing.
for p in "$root/etc" "$root/etc/tarnwick"; do
  [ $(( 0$(stat -c %a "$p") & 05 )) -eq 5 ] || fail "${p#$root} is not searchable by others ($(stat -c %a "$p"))"
done
[ $(( 0$(stat -c %a "$root/etc/tarnwick/config.ini") & 04 )) -eq 4 ] || fail "config.ini is not readable by others"
# systemd makes the working folder for the service's user; none is shipped.
[ ! -e "$root/var/lib/tarnwick" ] || fail "the package ships var/lib/tarnwick"
unit="$root/usr/lib/systemd/system/tarnwick.service"
has "$unit" "DynamicUser=yes"
has "$unit" "StateDirectory=tarnwick"
has "$unit" "WorkingDirectory=/var/lib/tarnwick"
has "$unit" "ExecStart=/usr/bin/tarnwick -config /etc/tarnwick"
has "$unit" "WantedBy=multi-user.target"
systemd-analyze verify "$unit" >"$work/verify" 2>&1 || true
if grep -v "is not executable: No such file or directory" "$work/verify" | grep -q .; then
  cat "$work/verify"
  fail "systemd-analyze verify complains about the unit"
fi
# Exposure as systemd scores it: 0 (locked down) to 10 (unsafe); the
# threshold is given in tenths.
set +e
systemd-analyze security --offline=true --threshold=20 "$unit" >"$work/security" 2>&1
status=$?
set -e
exposure=$(sed -n 's/.*Overall exposure level for tarnwick.service: \([0-9.]*\).*/\1/p' "$work/security")
[ -n "$exposure" ] || { cat "$work/security"; fail "systemd-analyze security gave no exposure"; }
echo "unit exposure: $exposure"
[ "$status" -eq 0 ] || { cat "$work/security"; fail "the unit's exposure $exposure is above 2.0"; }

# The installed program runs from the unpacked root: libraries and viewer
# files need nothing beside it.
set +e
"$root/usr/bin/tarnwick" -h >"$work/out" 2>"$work/err"
status=$?
set -e
[ "$status" -eq 0 ] || { cat "$work/out" "$work/err"; fail "tarnwick -h exited with $status"; }
grep -q '^Usage of .*tarnwick:$' "$work/out" "$work/err" || { cat "$work/out" "$work/err"; fail "no usage shown"; }
grep -q -- '-config string' "$work/out" "$work/err" || fail "usage lacks -config"

# The installed program under the installed unit's restrictions.
chmod 0755 "$work"
set +e
bash "$source_dir/tests/docs/sandbox_test.sh" "$build" "$unit" "$root/usr/bin/tarnwick"
sandbox=$?
set -e
[ "$sandbox" -eq 0 ] || [ "$sandbox" -eq 77 ] || fail "sandbox test"

# -- cmake --install under a prefix of its own --
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }
[ -x "$prefix/bin/tarnwick" ] || fail "prefix: bin/tarnwick missing"
cmp "$prefix/etc/tarnwick/config.ini" "$source_dir/etc/config.ini" || fail "prefix: config.ini"
has "$prefix/lib/systemd/system/tarnwick.service" "WorkingDirectory=/var/lib/tarnwick"
has "$prefix/lib/systemd/system/tarnwick.service" "ExecStart=$prefix/bin/tarnwick -config $prefix/etc/tarnwick"
# A second install keeps a settings file the administrator edited.
echo "; edited" >>"$prefix/etc/tarnwick/config.ini"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "second cmake --install"; }
tail -1 "$prefix/etc/tarnwick/config.ini" | grep -qxF "; edited" || fail "second install replaced config.ini"
if [ "$sandbox" -eq 77 ]; then
  echo "install test passed; the sandboxed run was skipped"
  exit 77
fi
echo "install test passed"
