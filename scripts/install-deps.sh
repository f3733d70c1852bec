#!/usr/bin/env bash
# Installs the Debian packages the service needs to build, test and run.
# Idempotent: packages already present are left alone; apt-get update runs only
# when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang git ca-certificates curl
  libboost-all-dev libcurl4-openssl-dev libmosquitto-dev libpaho-mqtt-dev librabbitmq-dev
  nlohmann-json3-dev libre2-dev libssl-dev zlib1g-dev libyaml-cpp-dev libtomlplusplus-dev
  libinih-dev libjwt-dev libhiredis-dev libmongoc-dev libbson-dev libsoci-dev
  libmariadb-dev libsqlite3-dev libpq-dev postgresql mariadb-server python3-pymongo
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libgoogle-perftools-dev libgtest-dev libgmock-dev libbenchmark-dev libtbb-dev prometheus-cpp-dev
  mosquitto mosquitto-clients rabbitmq-server redis-server influxdb prometheus
  wrk procps psmisc iproute2 openssl
  chromium fonts-wqy-microhei
  systemd libseccomp-dev
)
# systemd brings systemd-analyze, which scores the installed unit's
# sandboxing and lists its system-call groups; libseccomp-dev builds the
# helper that runs the program under the unit's filter (the install test).
# chromium runs the browser tests of the API viewer and the status page; the
# font gives its screenshots the Chinese texts of the service.
# node and npm build the API viewer files into the binary. A machine may carry
# another node distribution whose nodejs package provides npm itself (and
# conflicts with Debian's npm): ask for Debian's packages only when the
# commands are missing.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)
# Extra packages can be asked for by name: scripts/install-deps.sh chromium ...
PACKAGES+=("$@")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Debian images block service start-up at install time; keep it that way (the
# tests start the servers themselves on their own ports).
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "install-deps: done"
