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
diff <(cd "$SRC/include" && find . -type f | sort) <(cd "$PREFIX/include" && find . -type f | sort)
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
echo "installed SDK works from $PREFIX"
