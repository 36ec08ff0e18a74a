#!/bin/bash
# The Debian package on a fresh Debian: build it, install it with dpkg -i into a clean
# root, start the broker as the unit's ExecStart says, as the user kestrelix, in a
# network namespace of its own (the unit's port 1883 may be taken here), and connect
# MQTT 3.1 clients to it. The password file root makes with kestrelix-passwd -c in
# /etc/kestrelix, which the package gives to the service's group, is read by the
# service. The clean root is made once by debootstrap and kept under
# build/ (or given as KX_PACKAGE_ROOT), every run installs into a fresh copy of it.
set -euo pipefail

# It builds a release tree and, the first time, a Debian root: too long for every
# make test on a small machine, so it runs on request.
if [ "${KX_PACKAGE_TEST:-}" != 1 ]; then
    echo "skipped: set KX_PACKAGE_TEST=1 to run the package test"
    exit 77
fi

source_dir=$1
build_root=$source_dir/build
cache=$build_root/debroot-cache
work=$(mktemp -d "$build_root/package-test.XXXXXX")
broker_pid=""
cleanup() {
    [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A clean root made elsewhere (continuous integration keeps one) may stand in; it is
# only ever copied.
if [ -n "${KX_PACKAGE_ROOT:-}" ]; then
    cache=$KX_PACKAGE_ROOT
elif [ ! -x "$cache/usr/bin/dpkg" ]; then
    rm -rf "$cache.partial"
    # The release's default mirror, as debootstrap knows it.
    debootstrap --variant=minbase --include=libssl3 bookworm "$cache.partial"
    mv "$cache.partial" "$cache"
fi
test -x "$cache/usr/bin/dpkg"

make -C "$source_dir" deb >"$work/deb.log" 2>&1 || { cat "$work/deb.log"; exit 1; }
deb=$(ls -t "$build_root"/kestrelix_*.deb | head -n 1)
echo "package: $deb"
conffiles=$(dpkg-deb --info "$deb" conffiles)
grep -qx /etc/kestrelix/kestrelix.conf <<<"$conffiles"

root=$work/root
cp -a "$cache" "$root"
cp "$deb" "$root/tmp/kestrelix.deb"
chroot "$root" dpkg -i /tmp/kestrelix.deb
chroot "$root" getent passwd kestrelix
test -f "$root/etc/kestrelix/kestrelix.conf"
# Names of the root's own users are known only inside it.
test "$(chroot "$root" stat -c %U /var/lib/kestrelix)" = kestrelix
test "$(chroot "$root" stat -c '%U:%G %a' /etc/kestrelix)" = "root:kestrelix 750"
echo secret | chroot "$root" kestrelix-passwd -c -b /etc/kestrelix/passwd alice
test "$(chroot "$root" stat -c '%U:%G %a' /etc/kestrelix/passwd)" = "root:kestrelix 640"
# The operator's settings go into conf.d, which the packaged configuration includes.
test -d "$root/etc/kestrelix/conf.d"
printf 'password_file /etc/kestrelix/passwd\nallow_anonymous false\n' >"$root/etc/kestrelix/conf.d/auth.conf"
uid=$(chroot "$root" id -u kestrelix)
for page in man1/kestrelix-passwd.1 man1/kestrelix-db.1 man5/kestrelix.conf.5 man8/kestrelix.8; do
    gzip -t "$root/usr/share/man/$page.gz"
done
gzip -t "$root/usr/share/doc/kestrelix/changelog.gz"
test -x "$root/usr/bin/kestrelix-passwd" && test -x "$root/usr/bin/kestrelix-db"
test ! -e "$root/usr/bin/kestrelix-bench"   # only on request

unit=$root/usr/lib/systemd/system/kestrelix.service
[ -f "$unit" ] || unit=$root/lib/systemd/system/kestrelix.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
working_dir=$(sed -n 's/^WorkingDirectory=//p' "$unit")
echo "ExecStart: $exec_start"

# The broker and the client share a private loopback; the client speaks raw bytes.
unshare -n bash -s "$root" "$working_dir" "$exec_start" "$uid" <<'INNER'
set -euo pipefail
root=$1 working_dir=$2 exec_start=$3 uid=$4
ip link set lo up
chroot "$root" runuser -u kestrelix -- sh -c "cd $working_dir && exec $exec_start" 2>"$root/tmp/broker.log" &
broker=$!
# A check that fails leaves no broker behind (the broker is runuser's child).
trap '{ pkill -KILL -P "$broker"; kill -KILL "$broker"; } 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break
    sleep 0.1
done
# The listening process is the broker itself, and it belongs to kestrelix.
pgrep -u "$uid" -x kestrelix >/dev/null || { echo "no broker runs as kestrelix"; exit 1; }
# The packaged configuration listens on the loopback addresses and nowhere else.
listening=$(ss -Hltn | awk '{print $4}' | sort | tr '\n' ' ')
echo "listening: $listening"
test "$listening" = "127.0.0.1:1883 [::1]:1883 "
# The CONNACK, in hex, that the CONNECT of the given bytes gets at the given address.
connack_of() {
    exec 3<>"/dev/tcp/$1/1883"
    printf "$2" >&3
    timeout 5 head -c 4 <&3 | od -An -tx1 | tr -d ' \n'
    exec 3>&-
}
# CONNECT: "MQIsdp" level 3, clean session, keepalive 60, client id "pk", as alice.
connack=$(connack_of 127.0.0.1 '\x10\x1f\x00\x06MQIsdp\x03\xc2\x00\x3c\x00\x02pk\x00\x05alice\x00\x06secret')
connack6=$(connack_of ::1 '\x10\x1f\x00\x06MQIsdp\x03\xc2\x00\x3c\x00\x02p6\x00\x05alice\x00\x06secret')
# The same without a user name: refused, the password file is in force.
anonymous=$(connack_of 127.0.0.1 '\x10\x10\x00\x06MQIsdp\x03\x02\x00\x3c\x00\x02pa')
pkill_target=$(pgrep -u "$uid" -x kestrelix)
kill -TERM "$pkill_target"
wait "$broker" || { echo "broker exit code $?"; cat "$root/tmp/broker.log"; exit 1; }
cat "$root/tmp/broker.log"
echo "CONNACK: $connack, over ::1: $connack6, anonymous: $anonymous"
test "$connack" = 20020000
test "$connack6" = 20020000
test "$anonymous" = 20020002
grep -q "kestrelix version .* starting" "$root/tmp/broker.log"
# The service's persistence file, written at shutdown by the service user.
test "$(chroot "$root" stat -c %U /var/lib/kestrelix/kestrelix.db)" = kestrelix
chroot "$root" kestrelix-db check /var/lib/kestrelix/kestrelix.db
echo "broker ran as kestrelix"
INNER
echo "package test passed"
