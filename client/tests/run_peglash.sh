#!/bin/sh
# Runs the game headless and checks how it ends and what it logs.
#   run_peglash.sh EXE ends STATUS REGEX [ARGS...]   must end by itself with STATUS
#                                                    and log a line matching REGEX
#   run_peglash.sh EXE stays - REGEX [ARGS...]       must still run after 4 s, log
#                                                    REGEX, and end with 0 on SIGTERM
exe=$1 mode=$2 want_status=$3 pattern=$4
shift 4
log=$(mktemp) || exit 1
trap 'rm -f "$log"' EXIT
export SDL_VIDEO_DRIVER="${SDL_VIDEO_DRIVER:-dummy}" SDL_AUDIO_DRIVER="${SDL_AUDIO_DRIVER:-dummy}"

if [ "$mode" = ends ]; then
  timeout 30 "$exe" "$@" >"$log" 2>&1
  status=$?
else
  "$exe" "$@" >"$log" 2>&1 &
  pid=$!
  sleep 4
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "FAIL: the game ended by itself"
    cat "$log"
    exit 1
  fi
  kill -TERM "$pid"
  wait "$pid"
  status=$?
  want_status=0
  if grep -q 'quit-after:' "$log"; then
    echo "FAIL: a timed end was reported"
    cat "$log"
    exit 1
  fi
fi

cat "$log"
if [ "$status" -ne "$want_status" ]; then
  echo "FAIL: exit status $status, expected $want_status"
  exit 1
fi
if ! grep -Eq -- "$pattern" "$log"; then
  printf "FAIL: no line matches: %s\n" "$pattern"  # echo would eat the backslashes
  exit 1
fi
echo "ok"
