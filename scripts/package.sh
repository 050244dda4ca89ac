#!/usr/bin/env bash
# Sets up what is missing and makes the Debian package
# build-deb/quillfen_{version}_{arch}.deb with Debian's own tools and build
# flags, from debian/ (the same as `dpkg-buildpackage -us -uc -b` in a clone).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# dpkg-buildpackage builds inside the source folder and writes the package
# beside it: a copy of the sources in build-deb keeps both out of the tree.
rm -rf build-deb
mkdir -p build-deb/quillfen
tar --exclude=./.git --exclude='./build*' -cf - . | tar -xf - -C build-deb/quillfen
(cd build-deb/quillfen && dpkg-buildpackage -us -uc -b)
echo "Made build-deb/$(cd build-deb && ls quillfen_*.deb)"
