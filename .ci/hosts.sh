#!/usr/bin/env bash
# The real hosts on the default build: the Python module's pytest run (also
# part of the test workflow) and the GIMP plug-in, headless and under Xvfb
# (hosts/gimp/tests/gimp_test.sh). With the packages of .ci/packages present,
# both hosts must have been built.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== hosts: Python module, GIMP plug-in =="
start=$(date +%s)
cmake --preset default >/dev/null
cmake --build --preset default
for built in build/default/hosts/gimp/redeye-from-marks build/default/hosts/python/redeye.pyi; do
  [ -e "$built" ] || { echo "FAIL: $built was not built (see the configure messages)" >&2; exit 1; }
done
ctest --test-dir build/default -R '^(python_module|SelectionBlobCentres\..*)$' --output-on-failure
bash hosts/gimp/tests/gimp_test.sh build/default build/default/gimp-dialog.png
echo "hosts: $(( $(date +%s) - start )) s"
