#!/usr/bin/env bash
# Stand-in for the runner release's config.sh: registers ("--unattended --replace [--ephemeral] --url U
# --name N --labels L --work W") or removes ("remove") a runner, taking the token from
# ACTIONS_RUNNER_INPUT_TOKEN only, and writes or removes the five registration-state files (0600). Every call is
# recorded (arguments, then environment names) in .config-calls beside the script, or in $VL_RUNNER_RECORD.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/scenario.sh"

record=${VL_RUNNER_RECORD:-$here/.config-calls}
{
  echo "call"
  for a in "$@"; do printf 'arg %s\n' "$a"; done
  compgen -e | sort | sed 's/^/env /'
  echo "end"
} >> "$record"

state=(.runner .runner_migrated .credentials .credentials_migrated .credentials_rsaparams)

for a in "$@"; do
  if [ "$a" = --token ] || [ "${a#--token=}" != "$a" ]; then
    echo "config.sh: a token on the command line is refused; pass it in ACTIONS_RUNNER_INPUT_TOKEN" >&2
    exit 64
  fi
done
token=${ACTIONS_RUNNER_INPUT_TOKEN:-}

if [ "${1:-}" = remove ]; then
  if [ -z "$token" ]; then echo "config.sh: no removal token in ACTIONS_RUNNER_INPUT_TOKEN" >&2; exit 65; fi
  if [ ! -f "$here/.runner" ]; then echo "config.sh: this runner is not configured" >&2; exit 1; fi
  url=$(sed -n 's/^url=//p' "$here/.runner")
  section=$(scenario_section "$url")
  status=$(scenario_value remove-status "$section") || status=0
  if [ "$status" != 0 ]; then echo "Failed: removing the runner from $url"; exit "$status"; fi
  for f in "${state[@]}"; do rm -f "$here/$f"; done
  echo "Runner removed successfully"
  exit 0
fi

url= name= labels= work= ephemeral=false
while [ $# -gt 0 ]; do
  case $1 in
    --unattended|--replace) ;;
    --ephemeral) ephemeral=true ;;
    --url) url=${2:-}; shift ;;
    --name) name=${2:-}; shift ;;
    --labels) labels=${2:-}; shift ;;
    --work) work=${2:-}; shift ;;
    *) echo "config.sh: unknown argument $1" >&2; exit 64 ;;
  esac
  shift
done
if [ -z "$url" ] || [ -z "$name" ]; then echo "config.sh: --url and --name are required" >&2; exit 64; fi
if [ -z "$token" ]; then echo "config.sh: no registration token in ACTIONS_RUNNER_INPUT_TOKEN" >&2; exit 65; fi

section=$(scenario_section "$url")
if gate=$(scenario_value config-wait "$section"); then
  while [ ! -e "$gate" ]; do sleep 0.05; done
fi
while IFS= read -r line; do
  case $line in "config-output "*) printf '%s\n' "${line#config-output }" ;; esac
done <<< "$section"
status=$(scenario_value config-status "$section") || status=0
[ "$status" = 0 ] || exit "$status"

umask 077
for f in "${state[@]}"; do rm -f "$here/$f"; done
printf 'url=%s\nname=%s\nlabels=%s\nwork=%s\nephemeral=%s\n' "$url" "$name" "$labels" "$work" "$ephemeral" > "$here/.runner"
for f in "${state[@]:1}"; do printf '%s\n' "$name" > "$here/$f"; done
chmod 600 "${state[@]/#/$here/}"
echo "√ Runner successfully added"
echo "√ Settings Saved."
