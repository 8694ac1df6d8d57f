#!/usr/bin/env bash
# Checks that a built module exports exactly PyInit_tarrowind. Every symbol that
# `nm -D --defined-only` lists counts, whatever its type (GNU-unique `u` ones from the C++
# runtime, weak, data, absolute), except the markers the linker itself defines.
#
#   check_exports.sh MODULE [NM]   NM: the nm for the module's processor (default: nm)
#
# Prints the one line "exports: PyInit_tarrowind" and exits 0, or lists what else is exported
# and exits 1.
set -euo pipefail
module=${1:?usage: check_exports.sh MODULE [NM]}
nm_tool=${2:-nm}
# Section boundary symbols that GNU ld and gold add on their own, on x86-64 and aarch64.
linker_markers='^(__bss_start|__bss_start__|__bss_end__|_bss_end__|_edata|_end|__end__)$'

listing=$("$nm_tool" -D --defined-only "$module") || {
  echo "check_exports: cannot read the dynamic symbols of $module" >&2
  exit 1
}
# Lines are "VALUE TYPE NAME" (an undefined-looking value column may be blank for absolute
# symbols of some nm versions): the name is the last field, the type the one before it.
exports=$(awk 'NF >= 2 {print $(NF - 1), $NF}' <<<"$listing" |
  awk -v markers="$linker_markers" '$2 !~ markers' | sort -k 2)
if [[ "$exports" != "T PyInit_tarrowind" ]]; then
  echo "check_exports: $module must export exactly PyInit_tarrowind; it exports (type, name):" >&2
  echo "${exports:-(nothing)}" >&2
  exit 1
fi
echo "exports: PyInit_tarrowind"
