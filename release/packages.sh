# shellcheck shell=bash disable=SC2034  # the lists are for the scripts that source this
# The Debian packages that each part of the release chain needs on the machine
# it runs on, in one place. Sourced by tools/common.sh, not run.

# Making the pinned build root and entering it (tools/build-root): mmdebstrap
# as root or in its unshare mode, bubblewrap, Debian's own parsers, and gpgv with
# Debian's archive keyrings, which check the signed indices that vouch for the .debs.
BUILD_ROOT_PACKAGES=(mmdebstrap bubblewrap uidmap python3 python3-debian gpgv
                     debian-archive-keyring distro-info-data)
# Reading PE images and checking their signatures against the system's roots.
SIGNATURE_PACKAGES=(python3 python3-asn1crypto python3-cryptography openssl ca-certificates)
# The host's own toolchain, which builds a commit that has no build root's lock
# (installed by tools/verify and tools/release only for such a commit, with
# tools/common.sh's install_toolchain_for) and the developer tools' builds
# (tools/common.sh's PACKAGES). It pulls in the packages whose versions
# BUILDINFO names, release/notice_release/build.py's TOOLCHAIN_PACKAGES, which
# the build of such a commit asks for, naming those that are missing.
HOST_TOOLCHAIN_PACKAGES=(cmake ninja-build g++-mingw-w64-i686 binutils-mingw-w64-i686)
# tools/verify: cloning, building in the build root and checking; a verifier's
# machine is not a test machine, so nothing else.
VERIFY_PACKAGES=(git "${BUILD_ROOT_PACKAGES[@]}" "${SIGNATURE_PACKAGES[@]}")
# tools/release: what verify needs, and the signing tool, with libp11's engine
# (through which osslsigncode signs with a key in a PKCS#11 token) and
# python3-pykcs11 (with which the release asks the token before signing).
RELEASE_PACKAGES=("${VERIFY_PACKAGES[@]}" osslsigncode libengine-pkcs11-openssl python3-pykcs11)
# The release's tests: SoftHSM2 stands in for a token.
RELEASE_TEST_PACKAGES=(softhsm2)
