#!/usr/bin/env bash
# Installs every Debian package the project needs; does nothing when all are present.
set -euo pipefail

packages=(
    g++ clang libclang-rt-14-dev cmake ninja-build pkg-config ccache git
    qtbase5-dev qttools5-dev libqt5svg5-dev
    python3-dev liblua5.2-dev libxml2-dev libxml2-utils libicu-dev libssl-dev zlib1g-dev
    libgraphviz-dev graphviz libgtest-dev libgmock-dev libbenchmark-dev
    swig libbz2-dev bsdiff
    xvfb xauth x11-apps imagemagick fonts-dejavu-core locales
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
