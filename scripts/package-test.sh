#!/usr/bin/env bash
# The Debian package as a user gets it: built with CPack from a clean build folder (build/pkg,
# tests off, against the stand-in's origin so that the installed program can load its page),
# installed with apt-get, its entry and metainfo checked with the desktop's own validators, the
# installed /usr/bin/talven started under the display and quit, then the package removed and every
# file of it checked gone.
#
# Runs as root (or with sudo) on a machine where TALVEN is not installed; needs port 8765 free.
# scripts/test.sh runs it after the other tiers, on its display; without one it starts its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=build/pkg
port=8765
app_id=app.talven.desktop
entry=/usr/share/applications/$app_id.desktop
metainfo=/usr/share/metainfo/$app_id.metainfo.xml

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
say() { echo "package-test: $*"; }
fail() {
  echo "package-test: FAIL: $*" >&2
  exit 1
}
# wait_for SECONDS WHAT COMMAND...: until COMMAND succeeds.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || fail "timed out waiting for $what"
    sleep 0.2
  done
}
installed() { dpkg-query -W -f='${Status}' talven 2>/dev/null | grep -q "install ok installed"; }

installed && fail "talven is installed already; this test installs and removes it"

source "$here/tier-cleanup.sh"
tier_begin package
package_mark=$TALVEN_TIER_MARK
work=$(mktemp -d /tmp/talven-package-test.XXXXXX)
pids=()
we_installed=0
desktop_started=0
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" >/dev/null 2>&1 || true; done
  if ((we_installed)) && dpkg-query -W talven >/dev/null 2>&1; then
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq talven >/dev/null || true
  fi
  local left=0
  ((desktop_started)) && { stop_desktop || left=1; }
  # Whatever the program or the stand-in started and left.
  tier_end "$package_mark" "package tier" || left=1
  rm -rf "$work"
  ((left == 0)) || { echo "package-test: FAIL: something was left running" >&2; exit 1; }
}
trap cleanup EXIT

# ---- the package
cd "$root"
rm -rf "$build"
say "building the package in $build"
cmake --preset release -B "$build" -DTALVEN_SERVICE_ORIGIN="http://www.talven.localhost:$port" \
  -DTALVEN_UPDATE_PUBLIC_KEY="$(bash "$here/update-test-key.sh" "$build")" \
  -DTALVEN_REQUIRE_UPDATE_CHANNEL=OFF >"$work/configure.log" ||
  { cat "$work/configure.log"; fail "configure"; }
cmake --build "$build"
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$build"/talven_*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  fail "expected one package in $build: ${debs[*]}"
fi
deb=${debs[0]}
depends=$(dpkg-deb -f "$deb" Depends)
say "$deb depends on: $depends"
# dpkg-shlibdeps ran: the Qt libraries are there with their versions, and Qt WebEngine's renderer
# program with them.
[[ $depends == *"libqt6webenginecore6 ("* && $depends == *"libqt6webenginecore6-bin"* ]] ||
  fail "the package's dependencies lack the libraries the binary links"

# Which of the package's folders are there before it: only those it brought must go with it.
declare -A existed=()
while read -r path; do
  [[ -e $path ]] && existed[$path]=1
done < <(dpkg-deb -c "$deb" | awk '{print $6}' | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^$')

say "installing $deb"
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install"; }
we_installed=1
mapfile -t listed < <(dpkg -L talven)

# ---- what the package put in place
desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate $metainfo"
grep -qx "Exec=/usr/bin/talven %u" "$entry" || fail "the entry does not start /usr/bin/talven"
grep -qx "Actions=open;signin;overlay;quit;" "$entry" || fail "the entry lacks the launcher actions"
grep -qx "Exec=/usr/bin/talven --toggle-overlay" "$entry" || fail "the overlay action's Exec"
wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
[[ -n $wm_class ]] || fail "the entry has no StartupWMClass"
for size in 16 22 24 32 48 64 128 256; do
  icon=/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png
  [[ $(identify -format '%wx%h' "$icon" 2>/dev/null) == "${size}x${size}" ]] ||
    fail "$icon is not a ${size}x${size} image"
done
say "ok: entry and metainfo valid, icons at every size"

# A user who never ran TALVEN: the package alone makes it the handler of "talven" links.
home=$work/home
mkdir -p "$home/bin"
user_env=(env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
  XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache" PATH="$home/bin:$PATH")
handler=$("${user_env[@]}" xdg-mime query default x-scheme-handler/talven)
[[ $handler == "$app_id.desktop" ]] || fail "talven links go to '$handler', not $app_id.desktop"
say "ok: xdg-mime names $handler for talven links"

# ---- the installed program, run by that user
[[ -n ${DISPLAY:-} ]] || {
  source "$here/desktop-env.sh"
  desktop_started=1
  start_display
  start_sound
}
run_env=("${user_env[@]}" QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu")
[[ $(id -u) -eq 0 ]] && run_env+=(QTWEBENGINE_DISABLE_SANDBOX=1)
# xdg-mime as the program runs it, with each call noted: the registration has run once it asked.
cat >"$home/bin/xdg-mime" <<EOF
#!/bin/sh
echo "\$*" >>"$work/xdg-mime.calls"
exec $(command -v xdg-mime) "\$@"
EOF
chmod +x "$home/bin/xdg-mime"

ss -ltn | grep -q ":$port " && fail "port $port is in use; the stand-in needs it"
python3 standin/server.py --port "$port" --record "$work/requests.jsonl" >/dev/null &
pids+=($!)
standin_up() { curl -sf "http://127.0.0.1:$port/__test/requests" >/dev/null; }
wait_for 20 "the stand-in service" standin_up
"${run_env[@]}" /usr/bin/talven >"$work/talven.out" 2>&1 &
program=$!
pids+=("$program")
page_requested() {
  python3 - "$work/requests.jsonl" <<'EOF'
import json, sys
try:
    lines = open(sys.argv[1]).read().splitlines()
except FileNotFoundError:
    sys.exit(1)
sys.exit(0 if any(json.loads(l)["method"] == "GET" and json.loads(l)["path"] == "/" for l in lines) else 1)
EOF
}
wait_for 90 "the installed program to load the stand-in's page" page_requested
say "ok: /usr/bin/talven loaded the stand-in's page"
asked() { grep -qs "^query default x-scheme-handler/talven" "$work/xdg-mime.calls"; }
wait_for 60 "the link registration" asked
# The class of the main window (Qt's group leader has the same name but no class).
window_class() {
  local window class
  for window in $(xdotool search --pid "$program" --name '^TALVEN$' 2>/dev/null); do
    class=$(xprop -id "$window" WM_CLASS | sed -n 's/.*", "\(.*\)"$/\1/p')
    [[ -n $class ]] && echo "$class" && return 0
  done
  return 1
}
class=$(window_class) || fail "no TALVEN window with a class"
[[ $class == "$wm_class" ]] || fail "the window's class is '$class', the entry's StartupWMClass '$wm_class'"
say "ok: the main window's class is the entry's StartupWMClass ($class)"

"${run_env[@]}" /usr/bin/talven --quit >/dev/null 2>&1 || fail "the second start with --quit failed"
gone() { ! kill -0 "$program" 2>/dev/null; }
wait_for 30 "the program to quit" gone
code=0
wait "$program" || code=$?
((code == 0)) || { tail -20 "$work/talven.out"; fail "the program exited with $code"; }
say "ok: quit with exit code 0"
# Installed, it relies on the system's entry: nothing per user, and the handler stays.
[[ ! -e $home/.local/share/applications/$app_id.desktop ]] || fail "a per-user entry was written"
[[ ! -e $home/.local/share/icons ]] || fail "a per-user icon was written"
if grep -qs "^default " "$work/xdg-mime.calls"; then fail "the program ran xdg-mime default"; fi
handler=$("${user_env[@]}" xdg-mime query default x-scheme-handler/talven)
[[ $handler == "$app_id.desktop" ]] || fail "after a run, talven links go to '$handler'"
say "ok: no per-user entry; talven links still go to $handler"

# ---- removal leaves nothing of the package: `apt-get remove` takes every file (the package has
# no configuration files); dpkg then keeps only its record of the maintainer scripts, as
# "config-files", until the purge.
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq talven >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get remove"; }
left=()
for path in "${listed[@]}"; do
  [[ $path == /. ]] && continue
  if [[ -d $path && ! -L $path ]]; then
    [[ -n ${existed[$path]:-} ]] || left+=("$path/")
  elif [[ -e $path || -L $path ]]; then
    left+=("$path")
  fi
done
((${#left[@]} == 0)) || fail "left after removal: ${left[*]}"
say "ok: removed, none of its ${#listed[@]} paths left"
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq talven >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get purge"; }
dpkg-query -W talven >/dev/null 2>&1 && fail "dpkg still knows talven after the purge"
say "ok: purged"
