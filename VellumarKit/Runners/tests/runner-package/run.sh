#!/usr/bin/env bash
# Stand-in for the runner release's run.sh: plays the scenario of the target this folder is registered for
# (see scenario.sh), printing the lines the real runner prints.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/scenario.sh"

if [ ! -f "$here/.runner" ]; then echo "$(stamp): the runner is not configured yet"; exit 1; fi
url=$(sed -n 's/^url=//p' "$here/.runner")
section=$(scenario_section "$url")
status=0
while IFS= read -r line; do
  verb=${line%% *}
  rest=
  [ "$verb" = "$line" ] || rest=${line#* }
  case $verb in
    connect) echo "√ Connected to GitHub" ;;
    listen) echo "$(stamp): Listening for Jobs" ;;
    job) echo "$(stamp): Running job: $rest" ;;
    step) bash -c "$rest" & wait $! ;;
    done) echo "$(stamp): Job ${rest% *} completed with result: ${rest##* }" ;;
    say) printf '%s\n' "$rest" ;;
    ignore-term) trap '' TERM ;;
    wait-input) cat > /dev/null <&3 ;;
    exit) status=$rest; break ;;
  esac
done 3<&0 <<< "$section"
exit "$status"
