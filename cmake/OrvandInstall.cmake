# The installed layout. Every install() names one of these components; each
# component becomes one Debian package (cmake/OrvandPackaging.cmake):
#
#   runtime  liborvand0      liborvand.so.0 and libpathmux32.so.0
#   dev      liborvand-dev   headers, unversioned .so links, pkg-config and CMake files, liborvand.3
#   tools    orvand-tools    orvand-scan, orvand-scan.1, its bash completion
#   sane     libsane-orvand  the SANE backend: ${ORVAND_SANE_LIBDIR}/libsane-orvand.so.1,
#                            ${ORVAND_SANE_CONFDIR}/orvand.conf and dll.d/orvand (conffiles),
#                            sane-orvand.5 (orvand_install_man(<page> sane))
#
# A prefix install (`cmake --install build --prefix P`) takes every component.
#
# ORVAND_DEBIAN_LAYOUT (on in the package preset, with prefix /usr) lays the
# install out as a system package wants it: no RUNPATH, since the libraries
# sit on the system's search path; configuration in /etc rather than
# /usr/etc; a copyright file and changelog per package.
include(CMakePackageConfigHelpers)
option(ORVAND_DEBIAN_LAYOUT "Install as a system (Debian) package: no RUNPATH, /etc, per-package docs" OFF)
if(ORVAND_DEBIAN_LAYOUT)
  set(CMAKE_SKIP_INSTALL_RPATH ON)
  set(ORVAND_SANE_CONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/sane.d)
else()
  set(ORVAND_SANE_CONFDIR ${CMAKE_INSTALL_SYSCONFDIR}/sane.d)
endif()
set(ORVAND_SANE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/sane)

# Shared libraries are not programs: mode 0644, as Debian installs them.
set(ORVAND_LIBRARY_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(TARGETS orvand pathmux32 EXPORT OrvandTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} PERMISSIONS ${ORVAND_LIBRARY_PERMISSIONS}
                COMPONENT runtime NAMELINK_COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/orvand/orvand.h include/orvand/pathmux32.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvand COMPONENT dev)
# The udev rule that gives the group "scanner" and the user at the seat the
# scanners' SCSI generic nodes (udev reads /usr/lib/udev/rules.d).
install(FILES packaging/udev/60-orvand.rules DESTINATION lib/udev/rules.d COMPONENT runtime)

# Man pages are written in man(7) format beside the code they describe and
# installed compressed (gzip -n: no name or time stamp, so builds repeat).
find_program(ORVAND_GZIP gzip REQUIRED)
add_custom_target(orvand_man ALL)
function(orvand_install_man source component)
  get_filename_component(name ${source} NAME)
  string(REGEX MATCH "[0-9]$" section ${name})
  set(out ${PROJECT_BINARY_DIR}/man/man${section}/${name}.gz)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man/man${section}
                     COMMAND ${ORVAND_GZIP} -9nc ${source} > ${out}
                     DEPENDS ${source} VERBATIM)
  add_custom_target(orvand_man_${name} DEPENDS ${out})
  add_dependencies(orvand_man orvand_man_${name})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()
orvand_install_man(${PROJECT_SOURCE_DIR}/src/interface/liborvand.3 dev)

# pkg-config files. A prefix install finds its own root from the .pc file's
# place (${pcfiledir}), so the prefix can move; a system package (/usr)
# names the prefix outright so that pkg-config sees plain system paths.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(ORVAND_PC_PREFIX /usr)
else()
  file(RELATIVE_PATH rel /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" rel "${rel}")
  set(ORVAND_PC_PREFIX "\${pcfiledir}/${rel}")
endif()
foreach(pc orvand pathmux32)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT dev)
endforeach()

# The CMake package: find_package(Orvand 0.1) gives Orvand::orvand and
# Orvand::pathmux32. While the major version is 0 a minor release may change
# the interface, so a request is met only by the same major.minor
# (SameMinorVersion: 0.1 accepts 0.1.x, not 0.2).
set(ORVAND_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Orvand)
install(EXPORT OrvandTargets NAMESPACE Orvand:: DESTINATION ${ORVAND_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/OrvandConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/cmake/OrvandConfig.cmake INSTALL_DESTINATION ${ORVAND_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/OrvandConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/OrvandConfig.cmake ${PROJECT_BINARY_DIR}/cmake/OrvandConfigVersion.cmake
        DESTINATION ${ORVAND_CMAKE_DIR} COMPONENT dev)
