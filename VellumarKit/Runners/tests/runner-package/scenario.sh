# Shared by config.sh and run.sh: the scenario of this runner's target.
#
# $VL_RUNNER_SCENARIO names a file of sections; a section starts with a line "[<url>]" (the --url the runner
# was registered with) or "[*]" (any target without a section of its own) and holds one instruction a line:
#   config-status N          config.sh ends with status N (after printing config-output) instead of registering
#   config-output TEXT       a line config.sh prints
#   config-wait PATH         config.sh waits until PATH exists before it registers
#   remove-status N          "config.sh remove" ends with status N instead of removing
#   connect | listen         run.sh prints "Connected to GitHub" / "Listening for Jobs"
#   job NAME                 run.sh prints "Running job: NAME"
#   step COMMAND             run.sh runs COMMAND (bash) as a child process and waits for it
#   done NAME RESULT         run.sh prints "Job NAME completed with result: RESULT"
#   say TEXT                 run.sh prints TEXT
#   ignore-term              run.sh ignores SIGTERM from here on
#   wait-input               run.sh waits until its standard input ends
#   exit N                   run.sh ends with status N (default at the end: 0)
# Lines starting with "#" and empty lines are skipped.

# Prints the instructions of the section for $1, else of "[*]".
scenario_section() {
  local file=${VL_RUNNER_SCENARIO:-} want=$1 line current= own= any=
  [ -n "$file" ] && [ -r "$file" ] || return 0
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      '['*']') current=${line#[}; current=${current%]}; continue ;;
      ''|'#'*) continue ;;
    esac
    if [ "$current" = "$want" ]; then own+=$line$'\n'; elif [ "$current" = '*' ]; then any+=$line$'\n'; fi
  done < "$file"
  if [ -n "$own" ]; then printf '%s' "$own"; else printf '%s' "$any"; fi
}

# The value of instruction $1 in the section text $2 (first occurrence).
scenario_value() {
  local line
  while IFS= read -r line; do
    case $line in "$1 "*) printf '%s\n' "${line#"$1 "}"; return 0 ;; esac
  done <<< "$2"
  return 1
}

stamp() { date -u '+%Y-%m-%d %H:%M:%SZ'; }
