# Cross-compiling for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu.
#
# The Python headers are the build machine's (pass -DPython_INCLUDE_DIR and the target's
# -DPython_SOABI); only the module's own code is compiled, nothing of Python is linked.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TARROWIND_CROSS_PREFIX aarch64-linux-gnu- CACHE STRING "Prefix of the cross tools")
set(CMAKE_C_COMPILER ${TARROWIND_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${TARROWIND_CROSS_PREFIX}g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
# Programs (the build machine's Python among them) come from the build machine; libraries and
# packages only from the target's root.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
