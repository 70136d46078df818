#!/usr/bin/env bash
# A component library exports its entry points (and the C interface) and nothing else.
set -u
lib=$1; shift
allowed=" $* "
bad=""
while read -r sym; do
  case "$allowed" in *" $sym "*) ;; *) bad="$bad $sym" ;; esac
done < <(nm -D --defined-only "$lib" | awk '$2 ~ /[TDBRVWiu]/ {print $3}' | grep -v -E '^(_init|_fini|__bss_start|_edata|_end)$')
[ -z "$bad" ] || { echo "FAIL: $lib exports:$bad"; exit 1; }
echo "1 passed, 0 failed"
