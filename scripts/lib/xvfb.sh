# Sourced by the scripts that need a private virtual display. start_xvfb starts Xvfb on a
# display number that Xvfb itself picks (the first free one, told through -displayfd once
# it accepts clients), so that runs side by side never race for a number. It sets DISPLAY
# and xvfb_pid; the caller ends Xvfb by that pid.
start_xvfb() {
  local said
  said=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$said" >/dev/null 2>&1 &
  xvfb_pid=$!
  local _
  for _ in $(seq 300); do
    grep -q '^[0-9]*$' "$said" 2>/dev/null && [ -s "$said" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! [ -s "$said" ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then
    rm -f "$said"
    echo "Xvfb did not start" >&2
    return 1
  fi
  export DISPLAY=":$(tr -d '\n' <"$said")"
  rm -f "$said"
}
