#!/usr/bin/env bash
# Makes the decimal-comma locale de_DE.UTF-8 available, so the tests of the
# parameter text run under it for real (with REDEYE_REQUIRE_LOCALE=1 a missing
# locale fails them instead of skipping).
set -euo pipefail

if ! dpkg -s locales >/dev/null 2>&1; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq locales
fi
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE\.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen >/dev/null
fi
locale -a | grep -ix 'de_DE\.utf-\?8'
