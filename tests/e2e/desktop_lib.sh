# What the tests of the desktop application's command share: its state
# directory of mara's, and a way to run it.

app_state="/Users/mara/Library/Application Support/com.velmorandi.app.4e9d21c07ab83f5e6d10"

# Runs velmorandi as a user: standard output and error in $out, status in $rc.
velmorandi() {
  local user=$1
  shift
  out=$(as "$user" /desktop/bin/velmorandi "$@" 2>&1)
  rc=$?
}
