#!/usr/bin/env bash
# Installs what the build needs from Debian's packages, when it is missing;
# extra package names given as arguments are installed as well.
set -euo pipefail
PKGS="$* cmake ninja-build g++ clang libclang-rt-dev pkg-config libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libcairo2-dev fonts-dejavu-core libusb-1.0-0-dev umockdev libumockdev-dev python3 python3-numpy python3-pytest"
missing=""
for p in $PKGS; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "=== installing:$missing"
  # Another apt or dpkg run (an unattended upgrade, a second terminal) may
  # hold the package locks: wait for it rather than fail at once.
  APT_WAIT="-o DPkg::Lock::Timeout=600"
  $SUDO apt-get $APT_WAIT update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get $APT_WAIT install -y -qq $missing >/dev/null
fi
