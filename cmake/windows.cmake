# Orvand.dll: the driver's objects, the module-definition file that exports
enable_language(RC)

# the seventeen calls at ordinals 2 to 18 (and nothing else), the resources,
# and an import library of Pathmux32.dll that imports its two calls by
# ordinal only.

# In 32-bit builds the transport's calls are __stdcall and their symbols carry
# the size of their arguments.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(ORVAND_STDCALL_EXECUTE "@12")
  set(ORVAND_STDCALL_OPEN "@4")
else()
  set(ORVAND_STDCALL_EXECUTE "")
  set(ORVAND_STDCALL_OPEN "")
endif()
set(ORVAND_WIN32_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win32)
configure_file(${ORVAND_WIN32_DIR}/pathmux32_ordinals.def.in ${CMAKE_BINARY_DIR}/pathmux32_ordinals.def @ONLY)
configure_file(${ORVAND_WIN32_DIR}/orvand.rc.in ${CMAKE_BINARY_DIR}/orvand.rc @ONLY)

set(ORVAND_PATHMUX_ORDINALS ${CMAKE_BINARY_DIR}/libpathmux32_ordinals.a)
add_custom_command(OUTPUT ${ORVAND_PATHMUX_ORDINALS}
                   COMMAND ${CMAKE_DLLTOOL} -d ${CMAKE_BINARY_DIR}/pathmux32_ordinals.def
                           -D Pathmux32.dll -l ${ORVAND_PATHMUX_ORDINALS}
                   DEPENDS ${CMAKE_BINARY_DIR}/pathmux32_ordinals.def
                   COMMENT "Import library of Pathmux32.dll by ordinal")
add_custom_target(pathmux32_ordinals DEPENDS ${ORVAND_PATHMUX_ORDINALS})

add_library(orvand SHARED $<TARGET_OBJECTS:orvand_core> ${ORVAND_WIN32_DIR}/Orvand.def
                          ${CMAKE_BINARY_DIR}/orvand.rc)
target_include_directories(orvand PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
                                         $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
add_dependencies(orvand pathmux32_ordinals pathmux32)
target_link_libraries(orvand PRIVATE ${ORVAND_PATHMUX_ORDINALS})
target_link_options(orvand PRIVATE ${ORVAND_WINDOWS_LINK_OPTIONS} -Wl,--no-undefined)
set_target_properties(orvand PROPERTIES PREFIX "" OUTPUT_NAME Orvand)

install(TARGETS orvand pathmux32 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
                                 ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/orvand/orvand.h include/orvand/pathmux32.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvand)
