#!/usr/bin/env bash
# Makes the root of the engine tests' base image from this host's files, for "docker import": busybox (as
# sh and the usual tools), bash, jq and gosu with their libraries, the users root and runner, and the
# stand-in runner package in /opt/actions-runner. The stand-in reads its scenario from
# /run/vl-state/test-scenario and config.sh records its calls in /run/vl-state/config-calls.
#   make-base-root.sh ROOT RUNNER_PACKAGE_FOLDER
set -eu
root=$1 package=$2
mkdir -p "$root"/{bin,etc,tmp,root,usr/local/bin,opt/actions-runner,home/runner}
chmod 1777 "$root/tmp"
cp /usr/bin/busybox "$root/bin/busybox"
for applet in sh ls cat sleep ps kill mkdir rm chmod chown id env sed grep date dirname basename cp mv printf tr \
  head tail sort wc stat setsid uname touch true false test [ ln readlink find xargs; do
  ln -sf busybox "$root/bin/$applet"
done
mkdir -p "$root/usr/bin"
ln -sf /bin/busybox "$root/usr/bin/env"
for program in /usr/bin/bash /usr/bin/jq /usr/sbin/gosu; do
  mkdir -p "$root$(dirname "$program")"
  cp "$program" "$root$program"
  for library in $(ldd "$program" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
  done
done
printf 'root:x:0:0:root:/root:/bin/sh\nrunner:x:1001:1001::/home/runner:/usr/bin/bash\n' > "$root/etc/passwd"
printf 'root:x:0:\nrunner:x:1001:\n' > "$root/etc/group"
cp "$package"/* "$root/opt/actions-runner/"
sed -i 's|local file=${VL_RUNNER_SCENARIO:-}|local file=${VL_RUNNER_SCENARIO:-/run/vl-state/test-scenario}|' \
  "$root/opt/actions-runner/scenario.sh"
grep -q /run/vl-state/test-scenario "$root/opt/actions-runner/scenario.sh"
# config.sh records its calls, with the folder it ran in, where the host can read them.
sed -i -e 's|record=${VL_RUNNER_RECORD:-$here/.config-calls}|record=${VL_RUNNER_RECORD:-/run/vl-state/config-calls}|' \
  -e 's|^  echo "call"$|  echo "call"; echo "dir $here"|' "$root/opt/actions-runner/config.sh"
grep -q 'echo "dir $here"' "$root/opt/actions-runner/config.sh"
chmod 755 "$root/opt/actions-runner/"*.sh
chown -R 1001:1001 "$root/opt/actions-runner" "$root/home/runner"
