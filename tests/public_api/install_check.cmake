# Installs the build into a fresh prefix, compiles a C host against the
# installed header and library only, and runs it.
# Run with -DBUILD_DIR= -DPREFIX= -DCC= -DCFLAGS= -DSOURCE= -DLIBDIR= and, where programs
# of this build need one, -DEMULATOR=.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} RESULT_VARIABLE rc
                OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
foreach(f include/orvand/orvand.h include/orvand/pathmux32.h ${LIBDIR}/liborvand.so ${LIBDIR}/libpathmux32.so)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
separate_arguments(flags UNIX_COMMAND "${CFLAGS}")
execute_process(
  COMMAND ${CC} ${flags} -std=c11 -Wall -Wextra -Wpedantic -Werror -I${PREFIX}/include ${SOURCE}
          -L${PREFIX}/${LIBDIR} -lorvand -Wl,-rpath,${PREFIX}/${LIBDIR} -o ${PREFIX}/installed_host
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "compiling against the installed header failed:\n${err}")
endif()
execute_process(COMMAND ${EMULATOR} ${PREFIX}/installed_host RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installed host failed (${rc}):\n${out}${err}")
endif()
message(STATUS "${out}")
