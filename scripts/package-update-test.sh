#!/usr/bin/env bash
# Linux updates as Debian delivers them, with the real parts: the CPack package at 0.4.6 built
# with a release key made for this run, a 0.4.7 of the same sources put into a repository by
# scripts/release.sh, the package's own apt source and keyring, and, in a private mount
# namespace, a system bus of the test's own with polkitd and PackageKit (apt backend, pointed at
# the test repository only by APT_CONFIG). The program runs as an unprivileged user.
#
# First the package's source as apt sees it (first install, the person's removal and own entry,
# purge), then tests/package/test_package_update.py inside the namespace.
#
# Runs as root, or as a user with sudo (it starts itself again through sudo), on a machine where
# TALVEN is not installed (like package-test.sh), with a display (it starts one without); needs
# port 8779 free. Leaves the machine as it was: the package, its
# source and keyring purged, every process ended, the namespace's mounts gone with it.
#
#   package-update-test.sh [--timings FILE]   FILE gets "restart_now_to_window_s <seconds>"
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
port=8779
build=build/pkgupd
sources=/etc/apt/sources.list.d/talven.sources
keyring=/usr/share/keyrings/talven-archive-keyring.gpg
user=nobody

say() { echo "package-update-test: $*"; }
fail() {
  echo "package-update-test: FAIL: $*" >&2
  exit 1
}
installed() { dpkg-query -W -f='${Status}' talven 2>/dev/null | grep -q "install ok installed"; }
apt_quiet() { env DEBIAN_FRONTEND=noninteractive apt-get -y -qq "$@" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get $*"; }; }

# ---------------------------------------------------------------------------------------------
# Inside the namespace: the system's services of the test, then the cases.
if [[ ${1:-} == --inside ]]; then
  work=$2
  # Nothing mounted here reaches the machine's own namespace.
  mount --make-rprivate /
  ns=$work/ns
  mkdir -p "$ns/rules.d" "$ns/pk-lib" "$ns/pk-cache" "$ns/run-dbus"
  chmod 755 "$ns/rules.d"
  mount --bind "$ns/rules.d" /etc/polkit-1/rules.d
  mount --bind "$ns/pk-lib" /var/lib/PackageKit
  mount --bind "$ns/pk-cache" /var/cache/PackageKit
  # pkexec and the clients look for the system bus here, whatever DBUS_SYSTEM_BUS_ADDRESS says.
  mount --bind "$ns/run-dbus" /run/dbus
  # apt resolves the stand-in's host name as the program's web engine does.
  cp /etc/hosts "$ns/hosts"
  echo "127.0.0.1 www.talven.localhost" >>"$ns/hosts"
  mount --bind "$ns/hosts" /etc/hosts

  # The system bus: the system's configuration, without service activation (what is on the bus
  # is what the test started), listening at the usual place.
  sed -e 's|<user>messagebus</user>||' -e 's|<fork/>||' -e 's|<syslog/>||' \
    -e 's|<standard_system_servicedirs/>||' -e 's|<servicehelper>.*</servicehelper>||' \
    -e "s|<pidfile>.*</pidfile>|<pidfile>$ns/dbus.pid</pidfile>|" \
    -e 's|<includedir>system.d</includedir>|<includedir>/usr/share/dbus-1/system.d</includedir>|' \
    /usr/share/dbus-1/system.conf >"$ns/system.conf"
  dbus-daemon --config-file="$ns/system.conf" --nofork >"$work/dbus.log" 2>&1 &
  bus=$!
  trap 'kill $bus 2>/dev/null; wait $bus 2>/dev/null' EXIT
  for _ in $(seq 1 100); do [[ -S /run/dbus/system_bus_socket ]] && break; sleep 0.1; done
  [[ -S /run/dbus/system_bus_socket ]] || fail "the test's system bus did not start"
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket
  cd "$root"
  TALVEN_PKG_WORK=$work TALVEN_PKG_USER=$user TALVEN_E2E_PORT=$port \
    python3 tests/package/test_package_update.py
  exit $?
fi

# ---------------------------------------------------------------------------------------------
timings=
if [[ ${1:-} == --timings ]]; then timings=$(realpath -m "${2:?}"); fi
if [[ $(id -u) -ne 0 ]]; then
  # It installs the package system-wide and runs its own system bus: as root, with what the
  # run needs of the caller's environment (the display, the tier's mark, the build's cache).
  command -v sudo >/dev/null || fail "runs as root or through sudo, and there is no sudo"
  keep=DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR,TALVEN_TIER_MARK,TALVEN_PKG_LOGS,TALVEN_PKG_RESTART_RUNS
  keep+=,CCACHE_BASEDIR,CCACHE_DIR,CMAKE_C_COMPILER_LAUNCHER,CMAKE_CXX_COMPILER_LAUNCHER
  args=()
  [[ -n $timings ]] && args=(--timings "$timings")
  exec sudo --preserve-env="$keep" -- env TALVEN_PKG_OWNER="$(id -u):$(id -g)" bash "$0" "${args[@]}"
fi
installed && fail "talven is installed already; this test installs and removes it"
[[ -e $sources || -e $keyring ]] && fail "$sources or $keyring exists already"
ss -ltn | grep -q ":$port " && fail "port $port is in use"
for tool in unshare setpriv dbus-daemon gdbus /usr/libexec/packagekitd /usr/lib/polkit-1/polkitd \
  apt-ftparchive dpkg-deb gpg xdotool; do
  command -v "$tool" >/dev/null || [[ -x $tool ]] || fail "$tool is missing (scripts/deps.sh)"
done

source "$here/tier-cleanup.sh"
tier_begin package-update
mark=$TALVEN_TIER_MARK
work=$(mktemp -d /tmp/talven-package-update.XXXXXX)
chmod 755 "$work"
export GNUPGHOME=$work/gnupg
desktop_started=0
cleanup() {
  local left=0
  # TALVEN_PKG_LOGS=DIR keeps the services' logs (and the program's, see the cases) for a look.
  [[ -n ${TALVEN_PKG_LOGS:-} ]] && { mkdir -p "$TALVEN_PKG_LOGS"; cp "$work"/*.log "$TALVEN_PKG_LOGS"/ 2>/dev/null || true; }
  gpgconf --kill all >/dev/null 2>&1 || true
  if dpkg-query -W talven >/dev/null 2>&1; then
    env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq talven >/dev/null 2>&1 || left=1
  fi
  rm -f /etc/apt/sources.list.d/talven-test-own.list
  [[ -e $sources ]] && { echo "package-update-test: $sources left" >&2; rm -f "$sources"; left=1; }
  [[ -n ${standin_pid:-} ]] && { kill "$standin_pid" 2>/dev/null; wait "$standin_pid" 2>/dev/null || true; }
  ((desktop_started)) && { stop_desktop || left=1; }
  tier_end "$mark" "package update tier" || left=1
  rm -rf "$work"
  # Started through sudo: the build folder stays the caller's.
  [[ -n ${TALVEN_PKG_OWNER:-} && -d $root/$build ]] && chown -R "$TALVEN_PKG_OWNER" "$root/$build"
  ((left == 0)) || { echo "package-update-test: FAIL: something was left" >&2; exit 1; }
}
trap cleanup EXIT

# ---- the keys of this run: the release's, and another one's
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key "TALVEN test release <release@talven.invalid>" ed25519 sign never
gpg --batch --quiet --passphrase '' --quick-gen-key "Someone else <other@talven.invalid>" ed25519 sign never
gpg --batch --export release@talven.invalid >"$work/release-key.gpg"

# ---- the package at 0.4.6 and at 0.4.7, from the same sources
cd "$root"
# Not without the key: the package would install and never update.
if cmake --preset release -B "$work/no-key" -DTALVEN_SERVICE_ORIGIN="http://www.talven.localhost:$port" \
  -DTALVEN_UPDATE_PUBLIC_KEY="$(bash "$here/update-test-key.sh" "$build")" >"$work/no-key.log" 2>&1; then
  fail "the release preset configured a package without TALVEN_ARCHIVE_KEY"
fi
grep -q "TALVEN_ARCHIVE_KEY is empty" "$work/no-key.log" || { cat "$work/no-key.log"; fail "the configure without the key failed for another reason"; }
rm -rf "$work/no-key"
mkdir -p "$work/debs"
for version in 0.4.6 0.4.7; do
  override=$version
  [[ $version == 0.4.6 ]] && override=
  say "building the package at $version in $build"
  cmake --preset release -B "$build" -DTALVEN_SERVICE_ORIGIN="http://www.talven.localhost:$port" \
    -DTALVEN_UPDATE_PUBLIC_KEY="$(bash "$here/update-test-key.sh" "$build")" \
    -DTALVEN_ARCHIVE_KEY="$work/release-key.gpg" -DTALVEN_VERSION_OVERRIDE="$override" \
    >"$work/configure.log" || { cat "$work/configure.log"; fail "configure"; }
  cmake --build "$build" -j6 >"$work/build.log" 2>&1 || { tail -30 "$work/build.log"; fail "build"; }
  rm -f "$build"/talven_*.deb
  (cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
  cp "$build/talven_${version}_amd64.deb" "$work/debs/"
done
old=$work/debs/talven_0.4.6_amd64.deb
new=$work/debs/talven_0.4.7_amd64.deb

# ---- the release: 0.4.6, then 0.4.7 beside it
export TALVEN_RELEASE_GPG_KEY=release@talven.invalid
bash "$here/release.sh" "$work/site" --deb "$old" >/dev/null
packages=$work/site/apt/dists/stable/main/binary-amd64/Packages
[[ $(grep -c '^Version:' "$packages") == 1 ]] || fail "the first release's index lists $(grep -c '^Version:' "$packages") versions"
bash "$here/release.sh" "$work/site" --deb "$new" >/dev/null
[[ $(grep '^Version:' "$packages" | sort | tr '\n' ' ') == "Version: 0.4.6 Version: 0.4.7 " ]] ||
  fail "the second release's index: $(grep '^Version:' "$packages" | tr '\n' ' ')"
[[ -f $work/site/apt/pool/main/t/talven/talven_0.4.6_amd64.deb ]] || fail "0.4.6 left the pool"
gpg --batch --verify "$work/site/apt/dists/stable/InRelease" 2>/dev/null || fail "InRelease does not verify"
gpg --batch --verify "$work/site/apt/dists/stable/Release.gpg" "$work/site/apt/dists/stable/Release" 2>/dev/null ||
  fail "Release.gpg does not verify"
zcat "$packages.gz" | cmp -s - "$packages" || fail "Packages.gz is not Packages"
xzcat "$packages.xz" | cmp -s - "$packages" || fail "Packages.xz is not Packages"
# release.sh signs only what the package's own keyring verifies: with another key it publishes
# nothing, the indexes staying as they were.
cp -a "$work/site" "$work/site-refused"
if TALVEN_RELEASE_GPG_KEY=other@talven.invalid bash "$here/release.sh" "$work/site-refused" --deb "$new" \
  >"$work/refused.log" 2>&1; then
  fail "release.sh published indexes that the package's keyring does not verify"
fi
grep -q "do not verify with the keyring" "$work/refused.log" || { cat "$work/refused.log"; fail "release.sh's refusal does not say why"; }
cmp -s "$work/site/apt/dists/stable/InRelease" "$work/site-refused/apt/dists/stable/InRelease" ||
  fail "the refused release changed the published InRelease"
# The same repository signed by someone else, as a mirror that is not the release's would be.
cp -a "$work/site" "$work/site-other"
other=$work/site-other/apt/dists/stable
gpg --batch --yes --local-user other@talven.invalid --clearsign --output "$other/InRelease" "$other/Release"
gpg --batch --yes --local-user other@talven.invalid --armor --detach-sign --output "$other/Release.gpg" "$other/Release"
say "ok: the release's repository holds 0.4.6 and 0.4.7, its indexes signed; another key is refused"

# ---- the package's source, as the postinst writes it
apt_quiet install "$old"
[[ -f $sources ]] || fail "the first install wrote no $sources"
expected="Types: deb
URIs: http://www.talven.localhost:$port/apt
Suites: stable
Components: main
Signed-By: $keyring"
[[ $(grep -v '^#' "$sources") == "$expected" ]] || { cat "$sources"; fail "the source is not as expected"; }
gpg --batch --no-default-keyring --keyring "$keyring" --list-keys release@talven.invalid >/dev/null 2>&1 ||
  fail "$keyring does not hold the release key"
echo "# mine" >>"$sources"
apt_quiet install --reinstall "$old"
[[ $(grep -c '^Types:' "$sources") == 1 && $(tail -1 "$sources") == "# mine" ]] || fail "a reinstall changed the edited source"
rm "$sources"
apt_quiet install --reinstall "$old"
[[ ! -e $sources ]] || fail "an upgrade brought back the source the person removed"
apt_quiet purge talven
# The person's own entry for the address, with another key: no second one from us.
echo "deb [signed-by=/usr/share/keyrings/someone.gpg] http://www.talven.localhost:$port/apt stable main" \
  >/etc/apt/sources.list.d/talven-test-own.list
apt_quiet install "$old"
[[ ! -e $sources ]] || fail "a source was added beside the person's own entry"
rm /etc/apt/sources.list.d/talven-test-own.list
apt_quiet purge talven
apt_quiet install "$old"
[[ -f $sources ]] || fail "the install after the purge wrote no source"

# The removal (not the purge) takes our source with the keyring, so apt goes on updating; the
# install after it (from dpkg's "config-files" state) brings it back, but not one the person
# removed first.
python3 "$root/standin/server.py" --port "$port" --apt "$work/site/apt" >/dev/null 2>&1 &
standin_pid=$!
for _ in $(seq 1 100); do ss -ltn | grep -q ":$port " && break; sleep 0.1; done
ss -ltn | grep -q ":$port " || fail "the stand-in service did not start"
# apt with the machine's talven source only (the machine's other sources need a network), in a
# mount namespace of its own where the stand-in's host name resolves.
cp /etc/hosts "$work/hosts"
echo "127.0.0.1 www.talven.localhost" >>"$work/hosts"
apt_strictly() {
  rm -rf "$work/strict"
  mkdir -p "$work/strict/parts" "$work/strict/lists/partial" "$work/strict/cache/archives/partial"
  : >"$work/strict/sources.list"
  cp /etc/apt/sources.list.d/talven* "$work/strict/parts/" 2>/dev/null || true
  chown -R _apt "$work/strict/lists/partial" "$work/strict/cache/archives/partial" 2>/dev/null || true
  unshare -m --propagation private bash -c 'mount --bind "$1" /etc/hosts && shift && exec "$@"' _ \
    "$work/hosts" apt-get update --error-on=any -q \
    -o Dir::Etc::sourcelist="$work/strict/sources.list" \
    -o Dir::Etc::sourceparts="$work/strict/parts" -o Dir::State::lists="$work/strict/lists" \
    -o Dir::Cache="$work/strict/cache" -o Acquire::Languages=none >"$work/strict.log" 2>&1 ||
    { cat "$work/strict.log"; fail "apt-get update --error-on=any $*"; }
}
apt_strictly "with the package's source"
grep -q "talven.localhost" "$work/strict.log" || { cat "$work/strict.log"; fail "apt did not read the package's source"; }
apt_quiet remove talven
[[ ! -e $sources ]] || fail "the removal left $sources, whose keyring it took"
[[ ! -e $keyring ]] || fail "the removal left $keyring"
apt_strictly "after the removal"
apt_quiet install "$old"
[[ -f $sources ]] || fail "the install after the removal wrote no source"
apt_strictly "after the install again"
rm "$sources"
apt_quiet remove talven
apt_quiet install "$old"
[[ ! -e $sources ]] || fail "the install after a removal brought back the source the person removed"
kill "$standin_pid"
wait "$standin_pid" 2>/dev/null || true
standin_pid=
apt_quiet purge talven
[[ ! -e /var/lib/talven ]] || fail "the purge left /var/lib/talven"

# An upgrade from a version that had no update channel brings it.
mkdir -p "$work/old-talven/DEBIAN"
printf '%s\n' "Package: talven" "Version: 0.4.5" "Architecture: amd64" "Maintainer: TALVEN" \
  "Description: TALVEN before its update channel" >"$work/old-talven/DEBIAN/control"
dpkg-deb --build --root-owner-group "$work/old-talven" "$work/talven_0.4.5_amd64.deb" >/dev/null
apt_quiet install "$work/talven_0.4.5_amd64.deb"
[[ ! -e $sources ]] || fail "0.4.5 had a source"
apt_quiet install "$old"
[[ -f $sources ]] || fail "the upgrade from 0.4.5 wrote no source"
say "ok: the source is written once, stays as the person leaves it, never beside theirs, and goes with the package"

# ---- apt and PackageKit see the test repository only, through the package's own source
mkdir -p "$work/apt/conf.d" "$work/apt/sources.list.d" "$work/apt/lists/partial" \
  "$work/apt/cache/archives/partial"
: >"$work/apt/sources.list"
cp "$sources" "$work/apt/sources.list.d/"
cat >"$work/apt/apt.conf" <<EOF
Dir::Etc::main "/dev/null";
Dir::Etc::parts "$work/apt/conf.d";
Dir::Etc::sourcelist "$work/apt/sources.list";
Dir::Etc::sourceparts "$work/apt/sources.list.d";
Dir::State::lists "$work/apt/lists";
Dir::Cache "$work/apt/cache";
Acquire::Languages "none";
EOF
chown -R _apt "$work/apt/lists/partial" "$work/apt/cache/archives/partial" 2>/dev/null || true

# The program as the person: an unprivileged user, the installed binary.
mkdir -p "$work/bin"
cat >"$work/bin/talven-as-user" <<EOF
#!/bin/sh
exec setpriv --reuid=$user --regid=$(id -g $user) --clear-groups -- /usr/bin/talven "\$@"
EOF
chmod 755 "$work/bin/talven-as-user"

[[ -n ${DISPLAY:-} ]] || {
  source "$here/desktop-env.sh"
  desktop_started=1
  start_display
}
[[ -n $timings ]] && export TALVEN_PKG_TIMINGS=$timings
unshare -m --propagation private bash "$0" --inside "$work" || fail "the update cases"
say "ok: every case passed"
apt_quiet purge talven
[[ ! -e $sources && ! -e $keyring ]] || fail "the purge left $sources or $keyring"
say "ok: purged, the source and the keyring with it"
