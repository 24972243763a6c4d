# Debian packages through CPack's DEB generator, one package per install
# component (see cmake/OrvandInstall.cmake for what each holds):
#
#   cmake --preset package && cmake --build --preset package && (cd build/package && cpack)
#
# scripts/package.sh does this and runs lintian; scripts/test-packages.sh
# installs, runs and removes the packages.
#
# With ORVAND_DEBIAN_LAYOUT (cmake/OrvandInstall.cmake) each package also gets
# a copyright file and changelog in /usr/share/doc/<package>/.
set(ORVAND_PACKAGE_MAINTAINER "Orvand developers <orvand@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")

set(ORVAND_DEB_liborvand0 runtime)
set(ORVAND_DEB_liborvand-dev dev)
set(ORVAND_DEB_orvand-tools tools)
set(ORVAND_DEB_libsane-orvand sane)
set(ORVAND_DEB_PACKAGES liborvand0 liborvand-dev orvand-tools libsane-orvand)

if(ORVAND_DEBIAN_LAYOUT)
  file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog latest LIMIT_COUNT 1)
  if(NOT latest MATCHES "^orvand \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog needs an entry for ${PROJECT_VERSION} on top")
  endif()
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
                     COMMAND ${ORVAND_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
                             > ${PROJECT_BINARY_DIR}/debian/changelog.gz
                     DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
  add_custom_target(orvand_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
endif()

set(CPACK_PACKAGE_NAME orvand)
set(CPACK_PACKAGE_VENDOR "Orvand developers")
set(CPACK_PACKAGE_CONTACT "${ORVAND_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVAND_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build's packages are of its target's architecture (the toolchain
# file names it), and dpkg-shlibdeps reads that architecture's libraries.
if(ORVAND_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ORVAND_DEB_ARCH})
endif()
# A shlibs file for every package with shared libraries: a binary built
# against this version needs exactly this version while the major is 0.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# The tools and the backend link liborvand0's libraries, which are not on the
# build machine's system: dpkg-shlibdeps finds them in its staging tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/Linux/DEB/orvand-${PROJECT_VERSION}-Linux/runtime${CMAKE_INSTALL_FULL_LIBDIR})
set(ORVAND_DEB_SAME "(= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME liborvand0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# dpkg's ldconfig trigger refreshes the linker cache, on install and on
# removal alike; the maintainer scripts never call ldconfig. CPack writes a
# postinst and a postrm that do for a package with libraries in /usr/lib
# unless the package brings its own: it brings both. The postinst makes the
# group "scanner" of the udev rule when it is missing (addgroup, hence
# adduser); both apply the udev rules to the nodes present at once.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/liborvand0/triggers
    ${PROJECT_SOURCE_DIR}/packaging/debian/liborvand0/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/liborvand0/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "adduser")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "driver library for the Orvand SCSI-2 desktop scanner
Orvand drives a SCSI-2 desktop image scanner: a flatbed with three scan
sources, an optional APS film holder, a paper sensor and lamps. A scanning
front end calls the seventeen exported C functions of liborvand; the driver
turns them into SCSI commands and delivers calibrated image lines.

This package holds the driver, liborvand.so.0, and its transport,
libpathmux32.so.0, which reaches the scanner through Linux SCSI generic
(/dev/sg*) or talks to a built-in simulated scanner, and a udev rule that
gives the members of the group scanner and the user at the console access
to the scanner's node.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME liborvand-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "liborvand0 ${ORVAND_DEB_SAME}")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "development files for the Orvand scanner driver
Orvand drives a SCSI-2 desktop image scanner through seventeen exported C
functions that each take a packed parameter block.

This package holds the C headers orvand/orvand.h and orvand/pathmux32.h, the
unversioned library links, pkg-config files (orvand, pathmux32), the CMake
package Orvand (targets Orvand::orvand and Orvand::pathmux32) and the
liborvand(3) manual page.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME orvand-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "liborvand0 ${ORVAND_DEB_SAME}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "command-line and network scanning with the Orvand scanner driver
orvand-scan scans through the Orvand driver into PNG, TIFF or PNM files:
resolution, mode, depth, area, tone and halftone settings, film frames,
multi-sampling, and the device controls (lamps, film eject and scroll,
holder status, paper sensor). Without a scanner it scans the simulated one.
orvand-serve serves the scanner to the network as an eSCL (AirScan) scanner
with a scan page for browsers; its systemd unit is installed disabled.")

set(CPACK_DEBIAN_SANE_PACKAGE_NAME libsane-orvand)
set(CPACK_DEBIAN_SANE_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_SANE_PACKAGE_DEPENDS "liborvand0 ${ORVAND_DEB_SAME}")
set(CPACK_COMPONENT_SANE_DESCRIPTION
    "SANE backend for the Orvand scanner driver
A SANE backend (orvand) that gives SANE front ends the scanners the Orvand
driver supports, the simulated scanner included.")
# Configuration files the administrator may edit: dpkg keeps their changes.
file(WRITE ${PROJECT_BINARY_DIR}/debian/sane/conffiles
     "${ORVAND_SANE_CONFDIR}/orvand.conf\n${ORVAND_SANE_CONFDIR}/dll.d/orvand\n")
set(CPACK_DEBIAN_SANE_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/sane/conffiles)

# Packages are made for the components that have files to install, known
# once every directory has been read; each gets its copyright file and
# changelog then.
macro(orvand_package_components)
  get_cmake_property(ORVAND_INSTALL_COMPONENTS COMPONENTS)
  set(CPACK_COMPONENTS_ALL)
  foreach(pkg ${ORVAND_DEB_PACKAGES})
    if(ORVAND_DEB_${pkg} IN_LIST ORVAND_INSTALL_COMPONENTS)
      list(APPEND CPACK_COMPONENTS_ALL ${ORVAND_DEB_${pkg}})
      if(ORVAND_DEBIAN_LAYOUT)
        install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
                DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${ORVAND_DEB_${pkg}})
      endif()
    endif()
  endforeach()
  include(CPack)
endmacro()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL orvand_package_components)
