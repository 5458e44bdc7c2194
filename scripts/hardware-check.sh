#!/usr/bin/env bash
# Acceptance check of a programmer: the README's kestro-cli scenarios, one after another, each
# with the exit status and the log line it must give.
#
#   scripts/hardware-check.sh [--cli PATH] /dev/sdX      a real programmer with a BLANK chip in it:
#                                                        the chip is programmed for good
#   scripts/hardware-check.sh [--cli PATH] --sim CHIP    the emulated programmer, its chip kept in
#                                                        the file CHIP (missing: a blank chip)
#
# On a real programmer nothing is written before a warning and a typed confirmation (the device's
# name), and nothing at all when the chip is not blank. The journal of the run is a file of its
# own (under a temporary folder), checked at the end. Exit status 0 when every scenario passed.
set -u

usage()
{
    echo "Usage: $0 [--cli PATH] /dev/sdX | [--cli PATH] --sim CHIPFILE" >&2
    exit 2
}

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
cli=""
sim=""
device=""
while (($#)); do
    case $1 in
        --cli) (($# >= 2)) || usage; cli=$2; shift 2 ;;
        --sim) (($# >= 2)) || usage; sim=$2; shift 2 ;;
        -h | --help) usage ;;
        -*) usage ;;
        *) [[ -z $device ]] || usage; device=$1; shift ;;
    esac
done
[[ -n $sim && -z $device ]] || [[ -z $sim && -n $device ]] || usage

if [[ -z $cli ]]; then
    if [[ -x $repo/build/kestro-cli ]]; then cli=$repo/build/kestro-cli; else cli=$(command -v kestro-cli) || {
        echo "kestro-cli not found: build it or give --cli PATH" >&2
        exit 2
    }; fi
fi
examples=$repo/examples
[[ -f $examples/firmware.hex ]] || examples=/usr/share/doc/kestro/examples
for f in firmware.hex firmware-1.1.bin; do
    [[ -f $examples/$f ]] || { echo "example file $examples/$f is missing" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-hardware-check.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
export KESTRO_JOURNAL=$work/journal.jsonl
export NO_COLOR=1

if [[ -n $sim ]]; then
    device=sim=$sim
    export KESTRO_DRIVES=$device
    echo "Emulated programmer, chip file $sim"
else
    [[ -b $device ]] || { echo "$device is not a block device" >&2; exit 2; }
    unset KESTRO_DRIVES
fi

passed=0
failed=0
# check DESCRIPTION EXPECTED-STATUS EXPECTED-TEXT (in stdout or stderr, "" none) -- COMMAND...
check()
{
    local what=$1 want=$2 text=$3
    shift 4
    "$cli" "$@" >"$work/out" 2>"$work/err"
    local got=$?
    if [[ $got == "$want" ]] && { [[ -z $text ]] || grep -qF -- "$text" "$work/out" "$work/err"; }; then
        echo "ok    $what"
        ((passed++))
        return 0
    fi
    echo "FAIL  $what: exit $got (expected $want)${text:+, expected \"$text\"}"
    sed 's/^/      | /' "$work/out" "$work/err" | tail -n 15
    ((failed++))
    return 1
}

check "detect: the programmer answers" 0 "Программатор подключен." -- detect --device "$device" ||
    { echo "No programmer at $device: nothing done."; exit 1; }
check "dry run: the chip is blank" 0 "Микросхема: чистая" -- \
    program --dry-run --device "$device" "$examples/firmware.hex" || {
    echo "The chip in $device is not blank: nothing programmed. Put a blank chip in and run again."
    exit 1
}

if [[ -z $sim ]]; then
    cat >&2 <<EOF

WARNING: the next step PROGRAMS the one-time-programmable chip in the programmer at
$device with $examples/firmware.hex (slot 1). This cannot be undone: the chip
keeps these bytes for good. Every other disk is left alone.

EOF
    printf 'Type the device name (%s) to program the chip, anything else to stop: ' "$device" >&2
    answer=""
    # From the terminal when there is one, else from standard input.
    { exec 3</dev/tty; } 2>/dev/null || exec 3<&0
    read -r answer <&3 || true
    exec 3<&-
    if [[ $answer != "$device" ]]; then
        echo "Not confirmed: nothing programmed." >&2
        exit 1
    fi
fi

check "program: programmed and verified at 3.6 V" 0 "Операция выполнена." -- \
    program --require-journal --slot 1 --device "$device" "$examples/firmware.hex"
check "verify: the chip equals slot 1" 0 "Операция выполнена." -- verify --device "$device" "$examples/firmware.hex"
check "verify: another build differs, the byte is listed" 1 "Oшибка сравнения по адресу: " -- \
    verify --device "$device" "$examples/firmware-1.1.bin"
check "dry run: one byte to write" 0 "Будет записано байт: 1" -- \
    program --dry-run --device "$device" "$examples/firmware-1.1.bin"
check "read: the whole image saved" 0 "Операция выполнена." -- read --slot 2 --device "$device" -o "$work/image.bin"
size=$(stat -c %s "$work/image.bin" 2>/dev/null || echo 0)
if [[ $size == 393216 ]]; then echo "ok    read: the image is 0x60000 bytes"; ((passed++)); else
    echo "FAIL  read: the image is $size bytes, not 393216"; ((failed++)); fi
check "read: slot 2 of the saved image is verified against the chip" 0 "Операция выполнена." -- \
    verify --slot 2 --device "$device" "$work/image.bin"
check "convert: Intel HEX to a raw image" 0 "" -- convert "$examples/firmware.hex" "$work/firmware.bin"
check "convert: Intel HEX to S-records" 0 "" -- convert "$examples/firmware.hex" "$work/firmware.s19"
check "detect --all: the programmer is listed" 0 "$device" -- detect --all
check "journal: every operation recorded" 0 "program" -- journal
check "journal --check: the chain is whole" 0 "цепочка цела" -- journal --check
lines=$(wc -l <"$KESTRO_JOURNAL")
if [[ $lines == 7 ]]; then echo "ok    journal: 7 lines"; ((passed++)); else
    echo "FAIL  journal: $lines lines, expected 7"; ((failed++)); fi

echo "Passed: $passed, failed: $failed"
((failed == 0))
