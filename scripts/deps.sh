#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when all are there.
set -euo pipefail
PACKAGES=(cmake ninja-build pkg-config g++ qt6-base-dev libturbojpeg0-dev libjpeg62-turbo-dev zlib1g-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libopencv-core-dev libopencv-imgproc-dev
  googletest libbenchmark-dev fontconfig fonts-dejavu-core dbus libglib2.0-bin ffmpeg xvfb xauth swaks
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev glib-networking python3-gi gir1.2-gst-rtsp-server-1.0
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad gstreamer1.0-libav
  clang libclang-rt-14-dev xdg-utils openssl)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
