#!/bin/bash
# The English beside each message in the README's tables of errors is what
# velmorandi shows beside it: the two are read by the same people.
#   readme_errors.sh README VELMORANDI
set -u
readme=$1 velmorandi=$2
checked=0 failures=0
while IFS='|' read -r _ message english _; do
  message=${message#*\`} message=${message%\`*}
  english=${english# } english=${english% }
  example=${message//PATH/proxies.script} example=${example//CODE/4099}
  wanted=${english//PATH/proxies.script} wanted=${wanted//CODE/4099}
  shown=$(bash "$velmorandi" explain "$example")
  checked=$((checked + 1))
  if [ "$shown" != "$wanted" ]; then
    failures=$((failures + 1))
    printf 'FAIL  %s\n        README:     %s\n        velmorandi: %s\n' "$example" "$wanted" "$shown"
  fi
done < <(sed -n '/^Errors the daemon answers with/,/^## /p' "$readme" | grep '^| `')
echo "$checked messages, $failures differ"
[ "$checked" -gt 0 ] && [ "$failures" -eq 0 ]
