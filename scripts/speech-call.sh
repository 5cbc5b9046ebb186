#!/usr/bin/env bash
# Makes the two sides of a synthetic call for the combined-file benchmark and its test:
#   speech-call.sh OUT_DIR SECONDS
# writes OUT_DIR/mic.raw and OUT_DIR/far.raw, each SECONDS long, 48 kHz mono signed 16-bit
# little-endian. Two espeak-ng voices take turns (the user in en-us on the microphone, the far
# side in en-gb on the speakers); while one speaks the other is quiet, and the microphone has a
# faint noise floor as a real one does. About a minute of conversation is spoken once and
# repeated to the length asked for.
set -euo pipefail
out=${1:?usage: speech-call.sh OUT_DIR SECONDS}
seconds=${2:?usage: speech-call.sh OUT_DIR SECONDS}
rate=48000
for tool in espeak-ng sox soxi; do
  command -v "$tool" >/dev/null 2>&1 || { echo "speech-call.sh: $tool is missing" >&2; exit 2; }
done
mkdir -p "$out"
work=$(mktemp -d "$out/.speech.XXXXXX")
trap 'rm -rf "$work"' EXIT

turns=(
  "mic|Hi, it's Alex. Can you hear me all right?"
  "far|Yes, loud and clear. How was the trip back from the conference?"
  "mic|Long, but fine. The train was late, so I read the whole quarterly report on the way."
  "far|Good, then you have seen the numbers. Sales are up eleven percent, costs are flat."
  "mic|That is better than we planned. What about the new office, is the lease signed?"
  "far|Not yet. The landlord wants a five year term and we asked for three with an option."
  "mic|Three with an option sounds right. Can legal have a look before Friday?"
  "far|I will send it to them this afternoon, together with the floor plans."
  "mic|Perfect. One more thing: the hiring freeze. Do we lift it in January?"
  "far|I think so, at least for the two engineering roles and the support lead."
  "mic|Agreed. Let's put it on the agenda for Monday and decide there."
  "far|Monday works. Anything else, or shall we wrap up?"
  "mic|That's all from me. Thanks, and talk to you next week."
  "far|Thank you, Alex. Have a good evening, bye for now."
)
silence() { sox -n -r "$rate" -c 1 -b 16 -e signed "$1" trim 0 "$2"; }
silence "$work/gap.wav" 0.4
mic_parts=()
far_parts=()
i=0
for turn in "${turns[@]}"; do
  i=$((i + 1))
  side=${turn%%|*}
  voice=en-us
  [ "$side" = far ] && voice=en-gb+f3
  espeak-ng -v "$voice" -s 175 -w "$work/t$i.22k.wav" "${turn#*|}"
  sox "$work/t$i.22k.wav" -r "$rate" -c 1 -b 16 -e signed "$work/t$i.wav"
  silence "$work/q$i.wav" "$(soxi -s "$work/t$i.wav")s"
  if [ "$side" = mic ]; then
    mic_parts+=("$work/t$i.wav" "$work/gap.wav"); far_parts+=("$work/q$i.wav" "$work/gap.wav")
  else
    mic_parts+=("$work/q$i.wav" "$work/gap.wav"); far_parts+=("$work/t$i.wav" "$work/gap.wav")
  fi
done
sox "${mic_parts[@]}" "$work/mic1.wav"
sox "${far_parts[@]}" "$work/far1.wav"
once=$(soxi -D "$work/mic1.wav")
repeats=$(awk -v s="$seconds" -v o="$once" 'BEGIN { r = int(s / o); print (r * o >= s ? r - 1 : r) }')
samples=$((seconds * rate))
sox -n -r "$rate" -c 1 -b 16 -e signed "$work/noise.wav" synth "${samples}s" whitenoise vol 0.001
sox "$work/mic1.wav" "$work/mic-long.wav" repeat "$repeats" trim 0 "${samples}s"
sox "$work/far1.wav" "$work/far-long.wav" repeat "$repeats" trim 0 "${samples}s"
sox -m -v 1 "$work/mic-long.wav" -v 1 "$work/noise.wav" -t raw -r "$rate" -c 1 -b 16 -e signed -L "$out/mic.raw"
sox "$work/far-long.wav" -t raw -r "$rate" -c 1 -b 16 -e signed -L "$out/far.raw"
