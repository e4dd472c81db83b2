# Cross build for 64-bit Arm Linux boards with Debian's aarch64-linux-gnu toolchain
# (g++-aarch64-linux-gnu). Programs built here run on the build machine under user-mode QEMU
# (qemu-user-static), which CTest puts in front of every test.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(SPI_JITTER_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${SPI_JITTER_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SPI_JITTER_TRIPLE}-g++)

# Debian's cross packages install the target's libraries and headers here.
set(SPI_JITTER_SYSROOT /usr/${SPI_JITTER_TRIPLE})
list(APPEND CMAKE_FIND_ROOT_PATH ${SPI_JITTER_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L tells QEMU where the target's dynamic loader and libraries are. A binary that is not found
# there is looked up on the host's own path, so libraries built in this tree load as they are.
find_program(SPI_JITTER_QEMU NAMES qemu-aarch64-static qemu-aarch64)
if(SPI_JITTER_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${SPI_JITTER_QEMU} -L ${SPI_JITTER_SYSROOT})
endif()
