#!/usr/bin/env bash
# Installs every Debian package Tolvan needs to build, test and run.
# Safe to run again: apt-get skips what is already there.
# The house-style tools are pinned by their versioned names: clang-format-14
# is Debian 12's (another version formats differently), clang-tidy-19 reads
# libstdc++ 12's <expected>, which clang 14 cannot parse.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential g++ cmake pkg-config ninja-build \
  clang libclang-rt-14-dev \
  libssl-dev openssl ca-certificates \
  protobuf-compiler libprotobuf-dev \
  libopus-dev \
  libopenal-dev libopenal1 libasound2-dev libasound2-plugins alsa-utils \
  libspeexdsp-dev espeak-ng \
  libtermbox-dev libutf8proc-dev \
  libyaml-cpp-dev \
  libfmt-dev \
  libgoogle-perftools-dev libcpp-httplib-dev \
  libgtest-dev libgmock-dev \
  libbenchmark-dev \
  mumble-server \
  tmux sox procps \
  scdoc groff-base man-db dpkg-dev gzip \
  clang-19 libclang-rt-19-dev \
  clang-format-14 clang-tidy-19
