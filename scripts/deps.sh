#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, only those that are missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config make git
  # libraries (see README for what each is for)
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin libgl-dev libxcb1-dev
  libxcb-ewmh-dev libxcb-keysyms1-dev libicu-dev libpulse-dev
  # call detection: which client really made a window (X-Resource), for sandboxed apps
  libxcb-res0-dev
  # the UI loop's idle watch (GLib runs Qt's loop on Linux)
  libglib2.0-dev
  # registering the program's link scheme with the desktop (xdg-mime), and opening links
  xdg-utils
  nlohmann-json3-dev libcurl4-openssl-dev libsodium-dev
  # the screen picture: JPEG, scaling, monitors and the shared-memory grab
  libjpeg62-turbo-dev libyuv-dev libxcb-randr0-dev libxcb-shm0-dev
  # only for the screen benchmark's side-by-side scaler (the one the picture used before)
  libstb-dev
  # click-through: empty input shapes
  libxcb-shape0-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the fuzz targets: clang with libFuzzer and the sanitizers' runtimes
  clang-16 libclang-rt-16-dev
  # call audio's rate conversion
  libsoxr-dev
  # only for the audio benchmark's side-by-side resamplers, and its speech
  libspeexdsp-dev libsamplerate0-dev espeak-ng
  # a real desktop for the page and end-to-end tests: X server, window manager with a tray,
  # input, window inspection, screenshots, sound
  xvfb xauth icewm xdotool x11-utils x11-xserver-utils imagemagick
  # a compositing manager, for the overlay's see-through over what lies beneath
  xcompmgr
  pulseaudio pulseaudio-utils sox
  # a browser that really records the microphone, for the call detector's end-to-end tests
  chromium
  python3 openssl curl procps
  # Wayland sessions: the portals' client (GDBus) and PNG screenshots; for the Wayland tier a
  # headless sway with XWayland, PipeWire and the portals with their wlroots and GTK back ends,
  # grim for a reference picture, and Debian's PyGObject for the stand-in shortcuts portal
  libpng-dev sway xwayland dbus dbus-bin xdg-desktop-portal xdg-desktop-portal-wlr
  xdg-desktop-portal-gtk pipewire grim python3-gi libglib2.0-bin
  # call audio's end-to-end tests on PipeWire's PulseAudio server as well
  pipewire-pulse wireplumber
  # the Debian package: CPack's DEB generator with dpkg-shlibdeps (dpkg-dev, file), the icon's
  # scaling (imagemagick), and the validators of its desktop entry and AppStream metainfo
  file desktop-file-utils appstream
  # the Windows build: the mingw-w64 cross compiler, Debian's sources of the core's libraries
  # (dpkg-source unpacks them, autoreconf prepares libsodium's), and wine to run the Windows tests;
  # ImageMagick (above) also makes talven.exe's icon
  g++-mingw-w64-x86-64 dpkg-dev xz-utils autoconf automake libtool wine wine64
  # the Windows installer (NSIS) and its Authenticode signatures; pefile writes the installer's
  # description into its version information and lets the tests read them
  nsis osslsigncode python3-pefile
  # Linux updates: the release's apt repository (apt-ftparchive) signed with gpg, and for the
  # package update tier the system's parts the program talks to, PackageKit with its apt back end
  # and polkit, on a system bus of the test's own (dbus-daemon)
  apt-utils gnupg packagekit polkitd dbus-daemon util-linux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
