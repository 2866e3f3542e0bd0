#!/usr/bin/env bash
# Entry point of the Linux runner container.
#
#   (no RUNNER_MODE)        one persistent runner per entry of /run/vl-secrets/targets.json; each target's
#                           registration saved under /run/vl-state/<slug>; every line "[<slug>] "-prefixed
#   RUNNER_MODE=standby     stays up, registers nothing; jobs arrive through "run-ephemeral"
#   RUNNER_MODE=remove      removes the registrations of /run/vl-secrets/remove-targets.json
#   run-ephemeral MANIFEST  (through docker exec -i) registers one job-scoped runner, runs one job, prints its
#                           output; ends the runner when its standard input ends (the docker client went away)
#
# Tokens reach config.sh only in ACTIONS_RUNNER_INPUT_TOKEN, never in an argument, and are never printed.
# Manifest and environment values are data: always quoted, never evaluated.
set -u
# As process 1 of the container a signal without a handler is ignored: note a stop from the first moment.
stopping=0
trap 'stopping=1' TERM INT

release=/opt/actions-runner
instances=/opt/actions-runner-instances
secrets=/run/vl-secrets
state=/run/vl-state
state_files=(.runner .runner_migrated .credentials .credentials_migrated .credentials_rsaparams)
runner_name=${RUNNER_NAME:-vellumar-linux}
runner_labels=${RUNNER_LABELS:-}

# A slug names one folder: no "/", not "." or "..", not empty.
valid_slug() {
  case $1 in '' | . | .. | */*) return 1 ;; esac
  return 0
}

# Copies standard input to standard output with "[<slug>] " before every line.
prefixed() {
  local line
  while IFS= read -r line || [ -n "$line" ]; do printf '[%s] %s\n' "$1" "$line"; done
}

# A runner folder of the release, without registration state, owned by the runner user.
make_instance() {
  local dir=$1 f
  mkdir -p "$dir"
  [ -e "$dir/config.sh" ] || cp -a "$release/." "$dir/"
  for f in "${state_files[@]}"; do rm -rf "${dir:?}/$f"; done
  chown -R runner:runner "$dir"
}

# Copies the registration files of folder $1 into folder $2 (0700), each 0600, owned as $3 (uid:gid).
copy_state() {
  local from=$1 to=$2 owner=$3 f
  mkdir -p "$to"
  chmod 700 "$to"
  chown "$owner" "$to"
  for f in "${state_files[@]}"; do
    [ -f "$from/$f" ] || continue
    cp "$from/$f" "$to/$f"
    chmod 600 "$to/$f"
    chown "$owner" "$to/$f"
  done
}

# The owner of the state mount: saved state must stay removable by the user who owns it on the host.
state_owner() { stat -c '%u:%g' "$state"; }

# Registers the runner of folder $1 with the token in $2: config.sh's remaining arguments follow.
register() {
  local dir=$1 token=$2
  shift 2
  (cd "$dir" && ACTIONS_RUNNER_INPUT_TOKEN=$token exec gosu runner ./config.sh "$@")
}

stop_children() {
  trap '' TERM INT
  stopping=1
  kill -TERM -1 2>/dev/null
}

# One persistent listener: run.sh of folder $2 for slug $1, its lines prefixed, and the exit reported
# unless the container is being stopped.
listen() {
  local slug=$1 dir=$2 status
  stopping=0
  trap 'stopping=1' TERM INT
  (cd "$dir" && exec gosu runner ./run.sh) 2>&1 | prefixed "$slug"
  status=${PIPESTATUS[0]}
  [ "$stopping" = 1 ] || printf '[%s] listener exited (status %s)\n' "$slug" "$status"
  exit 0
}

persistent() {
  local manifest=$secrets/targets.json count i slug target url token dir owner started=0
  if [ ! -r "$manifest" ]; then
    echo "no targets manifest at $manifest"
    exit 1
  fi
  count=$(jq -r 'length' "$manifest") || exit 1
  owner=$(state_owner)
  for ((i = 0; i < count; i++)); do
    [ "$stopping" = 0 ] || exit 0
    slug=$(jq -r --argjson i "$i" '.[$i].slug' "$manifest")
    target=$(jq -r --argjson i "$i" '.[$i].target' "$manifest")
    url=$(jq -r --argjson i "$i" '.[$i].url' "$manifest")
    if ! valid_slug "$slug"; then
      echo "refusing a target whose folder name is not usable: $target"
      continue
    fi
    dir=$instances/$slug
    make_instance "$dir"
    if [ -f "$state/$slug/.runner" ]; then
      copy_state "$state/$slug" "$dir" runner:runner
      printf '[%s] using saved registration for %s\n' "$slug" "$target"
    else
      token=$(jq -r --argjson i "$i" '.[$i].token' "$manifest")
      register "$dir" "$token" --unattended --replace --url "$url" --name "$runner_name" \
        --labels "$runner_labels" --work _work 2>&1 | prefixed "$slug"
      if [ "${PIPESTATUS[0]}" != 0 ]; then
        printf '[%s] registration failed; continuing with remaining targets\n' "$slug"
        continue
      fi
      token=
      copy_state "$dir" "$state/$slug" "$owner"
    fi
    [ "$stopping" = 0 ] || exit 0
    "$0" listen "$slug" "$dir" &
    started=$((started + 1))
  done
  if [ "$started" = 0 ]; then
    echo "no target could be registered"
    exit 1
  fi
  # wait returns early for a trapped signal; go on until every listener has ended.
  while :; do
    wait
    [ "$(jobs -pr | wc -l)" -gt 0 ] || break
  done
  exit 0
}

standby() {
  echo "standby: waiting for on-demand jobs"
  while :; do
    sleep 3600 &
    wait $!
  done
}

run_ephemeral() {
  local manifest=${1:-} name slug target url token labels rname dir runner watcher status
  if [ -z "$manifest" ] || [ ! -r "$manifest" ]; then
    echo "no job manifest at ${manifest:-<none>}"
    exit 66
  fi
  name=$(basename "$manifest" .json)
  slug=$(jq -r '.slug' "$manifest")
  target=$(jq -r '.target' "$manifest")
  url=$(jq -r '.url' "$manifest")
  rname=$(jq -r '.runnerName' "$manifest")
  labels=$(jq -r '.labels' "$manifest")
  if ! valid_slug "$slug" || ! valid_slug "$name"; then
    echo "refusing a job whose folder name is not usable: $target"
    exit 64
  fi
  dir=$instances/.jobs/$name
  make_instance "$dir"
  token=$(jq -r '.token' "$manifest")
  register "$dir" "$token" --unattended --replace --ephemeral --url "$url" --name "$rname" \
    --labels "$labels" --work _work 2>&1
  status=$?
  token=
  if [ "$status" != 0 ]; then
    echo "registration of the job runner for $target failed (status $status)"
    rm -rf "$dir"
    exit "$status"
  fi
  # The runner in a process group of its own, ended with all its children when this command's standard
  # input ends or this command is told to stop.
  # (A background command's standard input would be /dev/null: the watcher reads a copy of ours.)
  exec 3<&0
  (cd "$dir" && exec setsid gosu runner ./run.sh) </dev/null 3<&- 2>&1 &
  runner=$!
  trap 'kill -TERM -- -"$runner" 2>/dev/null' TERM INT HUP
  (
    while IFS= read -r -u 3 _; do :; done
    kill -TERM -- -"$runner" 2>/dev/null
  ) &
  watcher=$!
  exec 3<&-
  while :; do
    wait "$runner"
    status=$?
    kill -0 "$runner" 2>/dev/null || break
  done
  kill "$watcher" 2>/dev/null
  rm -rf "$dir"
  exit "$status"
}

remove() {
  local manifest=$secrets/remove-targets.json count i slug from token dir failed=0
  if [ ! -r "$manifest" ]; then
    echo "no removal manifest at $manifest"
    exit 1
  fi
  count=$(jq -r 'length' "$manifest") || exit 1
  for ((i = 0; i < count; i++)); do
    slug=$(jq -r --argjson i "$i" '.[$i].slug' "$manifest")
    if ! valid_slug "$slug"; then
      echo "refusing a target whose folder name is not usable"
      failed=1
      continue
    fi
    from=$state/$slug
    if [ ! -f "$from/.runner" ] && [ -f "$state/.runner" ]; then from=$state; fi
    if [ ! -f "$from/.runner" ]; then
      echo "[$slug] no saved registration; nothing to remove"
      continue
    fi
    dir=$instances/$slug
    make_instance "$dir"
    copy_state "$from" "$dir" runner:runner
    token=$(jq -r --argjson i "$i" '.[$i].token' "$manifest")
    (cd "$dir" && ACTIONS_RUNNER_INPUT_TOKEN=$token exec gosu runner ./config.sh remove) 2>&1 | prefixed "$slug"
    [ "${PIPESTATUS[0]}" = 0 ] || failed=1
    token=
  done
  exit "$failed"
}

case ${1:-} in
  run-ephemeral) run_ephemeral "${2:-}" ;;
  listen) listen "$2" "$3" ;;
esac
case ${RUNNER_MODE:-} in
  standby)
    trap 'exit 0' TERM INT
    [ "$stopping" = 0 ] || exit 0
    standby
    ;;
  remove) remove ;;
  "")
    trap stop_children TERM INT
    [ "$stopping" = 0 ] || exit 0
    persistent
    ;;
  *)
    echo "unknown RUNNER_MODE"
    exit 64
    ;;
esac
