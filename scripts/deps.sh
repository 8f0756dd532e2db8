#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the window need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libboost-dev libboost-system-dev
  libcurl4-openssl-dev libssh-dev libcli11-dev libre2-dev
  zlib1g-dev libzip-dev libssl-dev libsodium-dev libstb-dev libwebp-dev
  libtomlplusplus-dev libfmt-dev libunistring-dev libhowardhinnant-date-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # XTest: the window tests press keys in native menus and message boxes.
  libxtst-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth webkit2gtk-driver dbus-x11 dbus-daemon xdg-utils fonts-wqy-microhei fonts-noto-cjk fonts-noto-color-emoji
  python3 bsdutils ripgrep openssh-server zip unzip
  # Only for the clipboard's window tests (the other program) and the icon's (its host).
  xclip haskell-status-notifier-item-utils
  # The prerequisite installer unpacks the Node.js tarball (.tar.xz) with them.
  tar xz-utils
  # Only for the terminal benchmark's peer, ttyd, built from its source by bench/ttyd_compare.sh.
  libwebsockets-dev libjson-c-dev libuv1-dev
)
# Node.js and npm: Debian's nodejs package; some machines carry a nodejs build that
# bundles npm, where Debian's separate npm package would conflict.
if ! command -v node >/dev/null 2>&1; then PACKAGES+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps.sh: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages (front end, test peers) are pinned by their lock files.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for dir in "$here"/pendrel/frontend "$here"/tests/peers; do
  if [ -f "$dir/package-lock.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done
