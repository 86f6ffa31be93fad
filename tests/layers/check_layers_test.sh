#!/usr/bin/env bash
# The layer check on the real tree, and on small planted trees: each case is
# one source with one include, and whether the check must refuse it.
set -uo pipefail
check="$1/scripts/check-layers"
failures=0

if ! out=$("$check" "$1"); then
  echo "the tree itself breaks its layers:"; echo "$out"; failures=1
fi

cases=(
  # file                           include                          refused
  "agent/catalog/x.cpp             agent/core/catalog_agent.h       yes"
  "agent/base/x.h                  agent/catalog/tree.h             yes"
  "agent/cloud/x.cpp               agent/core/settings.h            yes"
  "agent/core/x.cpp                agent/http/app.h                 yes"
  "agent/admin_page/x.cpp          agent/core/catalog_agent.h       yes"
  "broker/x.cpp                    agent/core/catalog_agent.h       yes"
  "broker/x.cpp                    agent/cloud/broker_http.h        yes"
  "broker/x_test.cpp               agent/cloud/broker_test_support.h yes"
  "broker/x.cpp                    agent/base/base64.h              no"
  "broker/x.cpp                    agent/catalog/document.h         yes"
  "broker/x_test.cpp               agent/catalog/document.h         no"
  "agent/qr/x.cpp                  agent/catalog/tree.h             yes"
  "agent/core/x.cpp                agent/qr/qr_label.h              yes"
  "broker/x.cpp                    agent/qr/qr_label.h              yes"
  "menubar/core/x.cpp              agent/base/log.h                 yes"
  "menubar/linux/x.cpp             menubar/macos/MacPlatform.h      yes"
  "agent/catalog/x.cpp             tests/support/volumes.h          yes"
  "httpd/x.cpp                     agent/base/log.h                 yes"
  "agent/core/x.cpp                httpd/server.h                   yes"
  "agent/base/x.cpp                httpd/server.h                   yes"
  "agent/catalog/x.cpp             agent/mhl/manifest.h             yes"
  "agent/mhl/x.cpp                 agent/cloud/remote_sync.h        yes"
  "agent/mhl/x.cpp                 agent/core/catalog_agent.h       yes"
  "agent/media/x.cpp               agent/core/catalog_agent.h       yes"
  "agent/catalog/x.cpp             agent/media/clip_media.h         yes"
  "agent/core/x.cpp                agent/cloud/remote_sync.h        no"
  "agent/media/x.cpp               agent/catalog/tree.h             no"
  "agent/http/x.cpp                agent/media/clip_media.h         no"
  "agent/http/x.cpp                agent/admin_page/admin_page.h    no"
  "agent/http/x.cpp                agent/qr/qr_label.h              no"
  "agent/mhl/x.cpp                 agent/catalog/tree.h             no"
  "agent/core/x.cpp                agent/mhl/manifest.h             no"
  "agent/http/x.cpp                agent/mhl/verify.h               no"
  "agent/main.cpp                  agent/http/app.h                 no"
  "agent/http/x.cpp                httpd/server.h                   no"
  "broker/x.cpp                    httpd/server.h                   no"
  "agent/catalog/x_test.cpp        tests/support/volumes.h          no"
  "menubar/macos/check/x.mm        menubar/macos/MacPlatform.h      no"
)
for c in "${cases[@]}"; do
  read -r file include refused <<<"$c"
  tree=$(mktemp -d)
  mkdir -p "$tree/$(dirname "$file")"
  printf '#include <string>\n#include "%s"\n' "$include" >"$tree/$file"
  if "$check" "$tree" >"$tree/out" 2>&1; then got=no; else got=yes; fi
  if [[ $got != "$refused" ]]; then
    echo "FAIL: $file including $include: refused=$got, expected $refused"; cat "$tree/out"
    failures=1
  elif [[ $got == yes ]] && ! grep -q "^$file:2: .*\"$include\"" "$tree/out"; then
    echo "FAIL: the refusal does not name $file:2 and $include:"; cat "$tree/out"
    failures=1
  fi
  rm -rf "$tree"
done
((failures == 0)) && echo "layer check: ${#cases[@]} planted cases as expected"
exit $failures
