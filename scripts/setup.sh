#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# the machine lacks. Extra package names may be passed as arguments.
set -euo pipefail

packages=(cmake make g++ libgtest-dev libcli11-dev valgrind clang libclang-rt-14-dev clang-format pkgconf
  python3-dev python3-numpy python3-pybind11 python3-pytest python3-dask python3-distributed python3-h5py
  python3-pandas python3-xarray zlib1g-dev "$@")
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
