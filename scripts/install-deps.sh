#!/usr/bin/env bash
# Installs what the build needs from Debian's packages, when it is missing;
# extra package names given as arguments are installed as well.
set -euo pipefail
PKGS="$* cmake ninja-build g++ clang libclang-rt-dev pkg-config libgtest-dev libgmock-dev libbenchmark-dev libkissfft-dev libcli11-dev libcairo2-dev fonts-dejavu-core libusb-1.0-0-dev umockdev libumockdev-dev"
missing=""
for p in $PKGS; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "=== installing:$missing"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing >/dev/null
fi
