# Cross build for 32-bit ARM with hardware float (Debian's armhf ABI).
# By default the code is ARMv6 with VFPv2, as Raspberry Pi OS's own 32-bit
# packages are, so that the library runs on every Raspberry Pi with a 32-bit
# OS (also the Pi 1, Zero and Zero W); XQ_ARM_ARCH=armv7 gives Debian's
# armhf baseline (ARMv7, Thumb-2, VFPv3-D16) instead.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(XQ_ARM_ARCH armv6 CACHE STRING "armv6 (VFPv2, every Raspberry Pi) or armv7 (VFPv3-D16)")
if(XQ_ARM_ARCH STREQUAL "armv6")
  set(CMAKE_C_FLAGS_INIT "-march=armv6+fp -mfpu=vfp -marm")
  set(CMAKE_CXX_FLAGS_INIT "-march=armv6+fp -mfpu=vfp -marm")
endif()
