# Cross-compiling for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu.
#
# The Python headers are the build machine's or a Debian arm64 root's (pass -DPython_INCLUDE_DIR and the target's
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

# Headers of a Debian arm64 root (-DPython_INCLUDE_DIR=ROOT/usr/include/python3.13): Debian's
# pyconfig.h includes the multiarch one under ROOT/usr/include/aarch64-linux-gnu, so that
# directory is searched after all others, for the C source of the C API layer as for the C++.
if(Python_INCLUDE_DIR AND IS_DIRECTORY "${Python_INCLUDE_DIR}/../aarch64-linux-gnu")
  get_filename_component(TARROWIND_TARGET_INCLUDE "${Python_INCLUDE_DIR}/.." ABSOLUTE)
  string(APPEND CMAKE_C_FLAGS_INIT " -idirafter ${TARROWIND_TARGET_INCLUDE}")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -idirafter ${TARROWIND_TARGET_INCLUDE}")
endif()
