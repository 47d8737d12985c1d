# `cpack -G DEB` in the build tree packs what `cmake --install` lays out, under /usr: apt installs
# the package, and /usr/bin/quarvel finds its tools and media.
set(CPACK_PACKAGE_NAME quarvel)
if(QUARVEL_RELEASE_VERSION)
  set(CPACK_PACKAGE_VERSION ${QUARVEL_RELEASE_VERSION})
else()
  set(CPACK_PACKAGE_VERSION 0.0.0)
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Benchmark: can a video management server on an embedded box serve N cameras")
set(CPACK_PACKAGE_CONTACT "Quarvel developers <quarvel@localhost>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_STRIP_FILES ON)
# The shared libraries' packages, from the binaries themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What quarvel runs to reach a box: ssh, and sshpass for password logins.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssh-client, sshpass")
include(CPack)
