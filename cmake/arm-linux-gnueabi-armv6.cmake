# The unit tests' build for qemu's ARMv6 model (-cpu arm1176): Debian's
# armhf C library is ARMv7 Thumb-2 code that an ARMv6 processor cannot run,
# while Debian's armel one (ARMv5TE) runs there.  The library's code is
# compiled with the shipped ARMv6 build's instruction set and VFPv2; only
# floats are passed in core registers (softfp), as armel's ABI needs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_C_FLAGS_INIT "-march=armv6+fp -mfpu=vfp -mfloat-abi=softfp -marm")
set(CMAKE_CXX_FLAGS_INIT "-march=armv6+fp -mfpu=vfp -mfloat-abi=softfp -marm")
