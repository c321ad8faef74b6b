#!/usr/bin/env bash
# Installs what building DRAXO needs on Debian 12, and nothing that is
# already there. As root it installs through apt-get; otherwise it names
# the missing packages and the command that installs them, and fails.
#
#   scripts/install-deps.sh demo   what `draxo demo` needs: a C++ compiler,
#                                  CMake and the three header libraries
#   scripts/install-deps.sh gateway  what the MQTT gateway and its demo need
#                                  besides: toml++, libmosquitto, mosquitto,
#                                  protobuf (Sparkplug B)
#   scripts/install-deps.sh [all]  everything the tests need besides: the
#                                  Windows cross compiler, wine, clang for the
#                                  sanitize build and the fuzz targets,
#                                  clang-format, GoogleTest, Python,
#                                  tmux, and toml++, libmosquitto and mosquitto
#                                  for the MQTT gateway
set -euo pipefail

what=${1:-all}
demo_pkgs=(cmake ninja-build g++ libcli11-dev nlohmann-json3-dev libfccp-dev)
test_pkgs=(clang clang-format libclang-rt-14-dev libgtest-dev libgmock-dev g++-mingw-w64-i686-posix
           binutils-mingw-w64-i686 python3 python3-serial python3-matplotlib procps tmux
           util-linux)
# The MQTT gateway (draxo serve), its broker for the tests and the demo, and
# the certificates of the TLS test; protobuf for its Sparkplug B payloads.
gateway_pkgs=(libtomlplusplus-dev libmosquitto-dev mosquitto mosquitto-clients openssl libssl-dev
              libprotobuf-dev protobuf-compiler)
wine_pkgs=(wine wine32:i386)

case "$what" in
demo) wanted=("${demo_pkgs[@]}") ;;
gateway) wanted=("${demo_pkgs[@]}" "${gateway_pkgs[@]}") ;;
all) wanted=("${demo_pkgs[@]}" "${test_pkgs[@]}" "${gateway_pkgs[@]}" "${wine_pkgs[@]}") ;;
*)
  echo "usage: $0 [demo|gateway|all]" >&2
  exit 2
  ;;
esac

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

needs_i386=no
for p in "${missing[@]}"; do
  case "$p" in *:i386) needs_i386=yes ;; esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them as root with:" >&2
  if [ "$needs_i386" = yes ]; then
    echo "  dpkg --add-architecture i386 && apt-get update && apt-get install -y ${missing[*]}" >&2
  else
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  fi
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if [ "$needs_i386" = yes ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
