#!/usr/bin/env bash
# Installs what building and testing PAVO Mail needs on Debian 12 (run as root or with sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libbrotli-dev
  chromium xvfb xauth fonts-noto-cjk xdg-utils
  xdotool x11-apps
)
# Node.js 20 and npm come with the machine image; Debian's own nodejs is installed only when none is there.
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
npm ci --no-audit --no-fund
