# Records exchanges with the control tool for the end-to-end tests' schema
# check (protocol/validate), when VELMORANDI_EXCHANGES names a directory:
# each exchange becomes a directory of its own there, which appears whole,
# so a check that runs meanwhile never reads half a record. Sourced by
# lib.sh and, when recording, by the velmorandi command.

# record_exchange REQUEST REPLY_FILE EXIT_STATUS; the request is marked as
# wrong on purpose while invalid_request is yes (see `invalid` in lib.sh).
record_exchange() {
  local request=$1 reply_file=$2 exit_status=$3 partial
  [ -d "${VELMORANDI_EXCHANGES:-}" ] || return 0
  partial=$(mktemp -d "$VELMORANDI_EXCHANGES/.partial.XXXXXX") || return 0
  printf '%s' "$request" >"$partial/request"
  cp "$reply_file" "$partial/reply"
  echo "$exit_status" >"$partial/status"
  if [ "${invalid_request:-no}" = yes ]; then : >"$partial/invalid"; fi
  mv "$partial" "$VELMORANDI_EXCHANGES/$EPOCHREALTIME.${partial##*.}"
}
