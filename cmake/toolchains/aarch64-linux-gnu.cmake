# Cross build for 64-bit ARM Linux (aarch64-linux-gnu) against Debian's
# multiarch :arm64 libraries in /usr/lib/aarch64-linux-gnu. The compiler is
# clang with that target, over the :arm64 libstdc++ and libgcc: Debian's
# g++-aarch64-linux-gnu conflicts with gcc-multilib, which the 32-bit build
# needs. Test programs run through the user-mode emulator (qemu-aarch64),
# which finds the arm64 loader /lib/ld-linux-aarch64.so.1 that libc6:arm64
# installs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ORVAND_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_LIBRARY_ARCHITECTURE ${ORVAND_CROSS_TRIPLE})
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${ORVAND_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ORVAND_CROSS_TRIPLE})
# The target also in the flags, which the tests' own compiles of an installed
# prefix pass on.
set(CMAKE_C_FLAGS_INIT "--target=${ORVAND_CROSS_TRIPLE}")
set(CMAKE_CXX_FLAGS_INIT "--target=${ORVAND_CROSS_TRIPLE}")
# The loader of the target's programs: ldd's work is its --list.
set(ORVAND_CROSS_LOADER /lib/ld-linux-aarch64.so.1)
# Debian's name of the architecture: the tests take the client programs they
# run (scanimage, the airscan backend) from its archives.
set(ORVAND_DEB_ARCH arm64)
# The cross binutils (binutils-aarch64-linux-gnu) link, and tell the symbols.
set(CMAKE_AR /usr/bin/${ORVAND_CROSS_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${ORVAND_CROSS_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_NM /usr/bin/${ORVAND_CROSS_TRIPLE}-nm CACHE FILEPATH "")
set(CMAKE_OBJDUMP /usr/bin/${ORVAND_CROSS_TRIPLE}-objdump CACHE FILEPATH "")
set(CMAKE_STRIP /usr/bin/${ORVAND_CROSS_TRIPLE}-strip CACHE FILEPATH "")
set(CMAKE_READELF /usr/bin/${ORVAND_CROSS_TRIPLE}-readelf CACHE FILEPATH "")
# pkg-config answers for the arm64 libraries only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ORVAND_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
find_program(ORVAND_QEMU_AARCH64 qemu-aarch64)
if(ORVAND_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVAND_QEMU_AARCH64})
endif()
