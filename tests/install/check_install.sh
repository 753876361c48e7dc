#!/usr/bin/env bash
# Installs the SDK into a temporary prefix and builds the example programs
# outside the tree against it, once with CMake's package and once with
# pkg-config; each program then collects a spectrum from the emulator. The
# prefix must hold exactly the public headers, each of which compiles on its
# own, and an application with names the library uses inside builds and runs.
set -euo pipefail
SRC=$1
BUILD=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
PREFIX=$WORK/prefix

cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
ls "$PREFIX"/lib*/libnalto.so.* >/dev/null
# Exactly the public headers, and nothing else, are installed.
diff <(cd "$SRC/include/nalto" && find . -type f | sort) <(cd "$PREFIX/include/nalto" && find . -type f | sort)
ls "$PREFIX"/include/nalto/*.h | xargs -P "$(nproc)" -I{} sh -c \
  'echo "#include <nalto/$(basename {})>" | g++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$1" -x c++ - \
   || { echo "{} does not compile on its own"; exit 255; }' sh "$PREFIX/include"
# The installed tool (when built) runs as it is, with no library path set.
if [ -x "$PREFIX/bin/nalto" ]; then "$PREFIX/bin/nalto" info >/dev/null; fi
PCDIR=$(dirname "$(ls "$PREFIX"/lib*/pkgconfig/nalto.pc)")
LIBDIR=$(dirname "$PCDIR")

# CMake package.
cmake -S "$SRC/examples" -B "$WORK/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" >/dev/null
ninja -C "$WORK/cmake-build" >/dev/null
LD_LIBRARY_PATH=$LIBDIR "$WORK/cmake-build/callback_collect"

# pkg-config.
FLAGS=$(PKG_CONFIG_PATH=$PCDIR pkg-config --cflags --libs nalto)
g++ -std=c++20 "$SRC/examples/window_collect.cpp" $FLAGS -o "$WORK/window_collect"
LD_LIBRARY_PATH=$LIBDIR "$WORK/window_collect"
g++ -std=c++20 "$SRC/tests/install/clash_client.cpp" $FLAGS -o "$WORK/clash_client"
LD_LIBRARY_PATH=$LIBDIR "$WORK/clash_client"
# The USB library on its own, through its pkg-config file.
test -f "$PREFIX/include/naltousb/NaltoUsb.h"
ls "$PREFIX"/lib*/udev/rules.d/70-nalto-usb.rules >/dev/null
cat > "$WORK/usb_list.cpp" <<'EOF2'
#include <naltousb/NaltoUsb.h>
#include <cstdio>
int main() {
  int count = -1;
  void* devices = nullptr;
  NaltoUsb::GetConnectedDevices(&count, &devices);
  NaltoUsbFreeDevices(devices);
  std::printf("%u %d\n", NaltoUsb::GetLibraryVersion(), count);
  return count >= 0 ? 0 : 1;
}
EOF2
USBFLAGS=$(PKG_CONFIG_PATH=$PCDIR pkg-config --cflags --libs naltousb)
g++ -std=c++20 "$WORK/usb_list.cpp" $USBFLAGS -o "$WORK/usb_list"
LD_LIBRARY_PATH=$LIBDIR "$WORK/usb_list" >/dev/null

# The flat C interface from C, through its own pkg-config file.
test -f "$PREFIX/include/keplo/Keplo.h"
KFLAGS=$(PKG_CONFIG_PATH=$PCDIR pkg-config --cflags --libs keplo)
cc -std=c11 "$SRC/examples/keplo_collect.c" $KFLAGS -o "$WORK/keplo_collect"
LD_LIBRARY_PATH=$LIBDIR "$WORK/keplo_collect"
LD_LIBRARY_PATH=$LIBDIR "$WORK/cmake-build/keplo_collect" >/dev/null

# The Python package from the prefix: a polystyrene spectrum from the
# emulator with its 1601.2 cm-1 band where the standard puts it.
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
PYTHONPATH="$PREFIX/lib/python3/dist-packages" "$PYTHON" - <<'PY'
import numpy as np
import nalto
with nalto.Instrument("emulator") as ins:
    ins.background(coadds=4)
    ins.set_sample("polystyrene")
    sp = ins.spectrum(coadds=4)
near = np.abs(sp.wavenumbers - 1601.2) <= 6
peak = sp.wavenumbers[near][np.argmax(sp.absorbance[near])]
step = sp.wavenumbers[1] - sp.wavenumbers[0]
assert abs(peak - 1601.2) <= step, peak
print(f"python: band at {peak:.1f} cm-1, absorbance {sp.absorbance[near].max():.4f}")
PY
echo "installed SDK works from $PREFIX"
