#!/usr/bin/env bash
# Builds the data-channel library's libFuzzer targets with clang (ASan and
# UBSan on) into build-fuzz/ and runs each for SECONDS seconds, starting
# from a temporary copy of its seed corpus so the committed one stays as is.
#   rtc/fuzz/run.sh [SECONDS]          (default 60)
#   FUZZ_TARGETS="stun sdp" rtc/fuzz/run.sh 30
# Exits non-zero when a target fails to build or finds a crash; the
# crashing input is left in build-fuzz/artifacts/.
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/../.." && pwd)
fuzz_dir="$root/rtc/fuzz"
src="$root/rtc/src"
out="$root/build-fuzz"
cxx=${FUZZ_CXX:-clang++-14}
mkdir -p "$out/obj" "$out/artifacts" "$out/logs"

common=(-std=c++20 -g -O1 -fno-omit-frame-pointer -Wall -Wextra -Werror
        -fsanitize=address,undefined -fno-sanitize-recover=undefined
        -I"$src" -I"$root/rtc/include" -I"$fuzz_dir")

# The library sources a file needs: for every quoted include of a header in
# rtc/src that has a matching .cpp, that .cpp, and so on transitively.
declare -A needed
collect() {
    local file=$1 header name
    for header in $(sed -n 's/^#include "\([a-z0-9_]*\)\.h".*/\1/p' "$file"); do
        name=$header
        [[ -n ${needed[$name]:-} ]] && continue
        if [[ -f "$src/$name.cpp" ]]; then
            needed[$name]=1
            collect "$src/$name.cpp"
        fi
        [[ -f "$src/$name.h" ]] && collect "$src/$name.h"
        [[ -f "$fuzz_dir/$name.h" ]] && collect "$fuzz_dir/$name.h"
    done
    return 0
}

# Object files are rebuilt when their source is newer; headers are few and
# small, so a changed header is caught by rebuilding everything whose
# object is older than the newest header.
newest_header=$(ls -t "$src"/*.h "$fuzz_dir"/*.h "$root"/rtc/include/rtc/*.h | head -1 || true)
object_for() {
    local name=$1 object="$out/obj/$1.o"
    if [[ ! -f $object || "$src/$name.cpp" -nt $object || $newest_header -nt $object ]]; then
        "$cxx" "${common[@]}" -fsanitize=fuzzer-no-link -c "$src/$name.cpp" -o "$object"
    fi
    echo "$object"
}

# target name, the most bytes an input may have.
targets=(stun:4096 sdp:16384 candidate:2048 ws_frame:4096 ws_upgrade:10240 dcep:4096 dtls:8192 ice:4096)
selected=${FUZZ_TARGETS:-}
status=0
summary=()
for entry in "${targets[@]}"; do
    target=${entry%%:*}
    max_len=${entry##*:}
    if [[ -n $selected && " $selected " != *" $target "* ]]; then
        continue
    fi
    if [[ $target == ws_* && ! -f "$src/ws_codec.h" ]]; then
        summary+=("$target: skipped (no WebSocket codec yet)")
        continue
    fi
    needed=()
    collect "$fuzz_dir/fuzz_$target.cpp"
    objects=()
    for name in "${!needed[@]}"; do
        objects+=("$(object_for "$name")")
    done
    binary="$out/fuzz_$target"
    "$cxx" "${common[@]}" -fsanitize=fuzzer "$fuzz_dir/fuzz_$target.cpp" "${objects[@]}" \
        -lssl -lcrypto -lusrsctp -pthread -o "$binary"

    work=$(mktemp -d)
    cp -r "$fuzz_dir/corpus/$target/." "$work/"
    log="$out/logs/$target.log"
    if "$binary" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$out/artifacts/$target-" "$work" >"$log" 2>&1; then
        result=ok
    else
        result="FAILED (see $log)"
        status=1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    units=$(ls "$work" | wc -l)
    rm -rf "$work"
    summary+=("$target: ${runs:-?} runs in ${seconds}s (${speed:-?}/s), corpus $units, $result")
done
printf '%s\n' "${summary[@]}"
exit $status
