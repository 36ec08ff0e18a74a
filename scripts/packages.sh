#!/bin/sh
# The one list of Debian packages kestrelix needs. "build" is what compiling, running
# and packaging the broker take (make run, make build, make deb); "fuzz" what the fuzz
# build takes; "test" adds what the test suite takes (the fuzz build's too, and what the
# package test runs on the host), the npm packages of the foreign broker the bridge
# tests talk to, and the client libraries the interoperability tests drive at their own
# defaults; "bench" adds to "test" gnuplot, which draws the scaling curves of make bench.
# As root the missing packages are installed; otherwise the apt-get line is printed and
# the script stops. Nothing installed is ever removed or replaced: a word of the form
# a|b|c is one need that any of its variants meets, and the first is installed when
# none is there.
set -eu

root=$(CDPATH= cd -- "$(dirname -- "$0")/.." && pwd)

# file and dpkg-dev: CPack's Debian generator reads the binaries' libraries with them;
# openssl: the README's commands make a TLS listener's key and certificates with it.
build_packages="g++ cmake ninja-build make git libssl-dev dpkg-dev file openssl"
# The fuzz build: clang, and its runtime libraries with libFuzzer and the sanitizers.
fuzz_packages="$build_packages clang libclang-rt-14-dev"
# debootstrap, iproute2 and procps: the package test makes a clean root and runs the
# broker in a network namespace of its own, as the test of the README's example does;
# prometheus: the metrics endpoint is scraped by the real thing, and promtool checks it.
test_packages="$build_packages clang-format libgtest-dev libpaho-mqtt-dev libbenchmark-dev clang libclang-rt-14-dev \
python3 python3-paho-mqtt mandoc debootstrap iproute2 procps chromium prometheus"

set_name=${1:-build}
case "$set_name" in
build) wanted=$build_packages ;;
fuzz) wanted=$fuzz_packages ;;
test | bench)
    wanted=$test_packages
    [ "$set_name" = test ] || wanted="$wanted gnuplot-nox|gnuplot-qt|gnuplot-x11|gnuplot"
    # Node.js may come from elsewhere than Debian: what counts is that the commands work.
    command -v node >/dev/null 2>&1 || wanted="$wanted nodejs"
    command -v npm >/dev/null 2>&1 || wanted="$wanted npm"
    ;;
*) echo "usage: $0 build|fuzz|test|bench" >&2; exit 2 ;;
esac

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=""
for need in $wanted; do
    met=""
    for variant in $(echo "$need" | tr '|' ' '); do
        if installed "$variant"; then met=yes; break; fi
    done
    [ -n "$met" ] || missing="$missing ${need%%|*}"
done

if [ -n "$missing" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. Install them with:" >&2
        echo "  apt-get install -y$missing" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends $missing
fi

if { [ "$set_name" = test ] || [ "$set_name" = bench ]; } && [ ! -d "$root/tests/e2e/aedes/node_modules/aedes" ]; then
    npm install --no-audit --no-fund --prefix "$root/tests/e2e/aedes"
fi
if { [ "$set_name" = test ] || [ "$set_name" = bench ]; } && { [ ! -d "$root/tests/e2e/mqttjs/node_modules/mqtt" ] || [ ! -d "$root/tests/e2e/mqttjs/node_modules/puppeteer-core" ]; }; then
    npm install --no-audit --no-fund --prefix "$root/tests/e2e/mqttjs"
fi
