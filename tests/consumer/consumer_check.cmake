# Installs the build into a fresh prefix and builds tests/consumer against it
# twice, once with pkg-config and once with find_package(Orvand), running the
# program each way. It also checks that the installed pkg-config and CMake
# files still work once the prefix has been moved.
# Run with -DBUILD_DIR= -DPREFIX= -DCC= -DCFLAGS= -DLDFLAGS= -DLIBDIR= -DSOURCE_DIR= and,
# where programs of this build need one, -DEMULATOR=.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${PREFIX})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}/staged)
# The prefix moves after installing: nothing installed may name the old place.
file(RENAME ${PREFIX}/staged ${PREFIX}/moved)
set(root ${PREFIX}/moved)
separate_arguments(cflags UNIX_COMMAND "${CFLAGS}")
separate_arguments(ldflags UNIX_COMMAND "${LDFLAGS}")

# pkg-config
set(ENV{PKG_CONFIG_PATH} ${root}/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${root}/${LIBDIR}/pkgconfig)
run("pkg-config" pkg-config --cflags --libs orvand pathmux32)
separate_arguments(pc UNIX_COMMAND "${out}")
run("pkg-config libdir" pkg-config --variable=libdir orvand)
string(STRIP "${out}" libdir)
run("compiling with pkg-config" ${CC} ${cflags} -std=c11 -Wall -Wextra -Wpedantic -Werror
    ${SOURCE_DIR}/consumer.c ${pc} ${ldflags} -Wl,-rpath,${libdir} -o ${PREFIX}/consumer-pkg-config)
run("consumer built with pkg-config" ${EMULATOR} ${PREFIX}/consumer-pkg-config)
message(STATUS "pkg-config: ${out}")

# find_package
run("configuring with find_package" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${PREFIX}/build
    -DCMAKE_PREFIX_PATH=${root} -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${CFLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LDFLAGS}")
run("building with find_package" ${CMAKE_COMMAND} --build ${PREFIX}/build)
run("consumer built with find_package" ${EMULATOR} ${PREFIX}/build/consumer)
message(STATUS "find_package: ${out}")

# The version rule: 0.1 is met, 0.2 is not.
file(WRITE ${PREFIX}/version/CMakeLists.txt
     "cmake_minimum_required(VERSION 3.22)\nproject(v NONE)\nfind_package(Orvand 0.2 QUIET)\n"
     "if(Orvand_FOUND)\n  message(FATAL_ERROR \"0.2 accepted \${Orvand_VERSION}\")\nendif()\n")
run("version rule" ${CMAKE_COMMAND} -S ${PREFIX}/version -B ${PREFIX}/version/build -DCMAKE_PREFIX_PATH=${root})
