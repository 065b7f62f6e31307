#!/bin/bash
# The English beside each message in the README's tables of errors is what
# velmorandi shows beside it: the two are read by the same people. And the
# tables list every text of the protocol's schema. velmorandi reads the
# meanings from MEANINGS, the table the build printed.
#   readme_errors.sh README VELMORANDI SCHEMA MEANINGS
set -u
readme=$1 velmorandi=$2 schema=$3
export VELMORANDI_ERROR_MEANINGS=$4
[ -r "$VELMORANDI_ERROR_MEANINGS" ] || { echo "no table of meanings at $VELMORANDI_ERROR_MEANINGS"; exit 1; }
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

listed=$(sed -n '/^Errors the daemon answers with/,/^## /p' "$readme" | grep '^| `' | cut -d'`' -f2)
while IFS= read -r text; do
  if ! grep -qxF -- "$text" <<<"$listed"; then
    failures=$((failures + 1))
    printf 'FAIL  the schema'"'"'s error text is not in the README: %s\n' "$text"
  fi
done < <(jq -r '.["$defs"].errorText.anyOf[] | .enum? // empty | .[]' "$schema")
echo "$checked messages checked, $failures failures"
[ "$checked" -gt 0 ] && [ "$failures" -eq 0 ]
