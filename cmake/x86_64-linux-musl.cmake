# A static procward against musl, with Debian's musl-tools (musl-gcc and its
# specs file) and the system's g++:
#
#   cmake -B build-musl --toolchain cmake/x86_64-linux-musl.cmake
#   cmake --build build-musl && (cd build-musl && cpack)
#
# gives build-musl/procward and procward-VERSION-x86_64-linux-musl.tar.gz.
# Only the program is built: GoogleTest cannot be built against musl with
# Debian's C++ library, so the unit tests stay with the glibc build, and the
# end-to-end suite runs this binary from there (.ci/musl).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PROCWARD_MUSL_SPECS /usr/lib/x86_64-linux-musl/musl-gcc.specs)
find_program(PROCWARD_MUSL_GCC musl-gcc)
if(NOT PROCWARD_MUSL_GCC OR NOT EXISTS ${PROCWARD_MUSL_SPECS})
  message(FATAL_ERROR "the musl build needs musl-tools (apt-get install musl-tools)")
endif()
find_program(PROCWARD_MUSL_GXX NAMES x86_64-linux-gnu-g++ g++ REQUIRED)

set(CMAKE_C_COMPILER ${PROCWARD_MUSL_GCC})
set(CMAKE_CXX_COMPILER ${PROCWARD_MUSL_GXX})

# The specs file puts musl's headers in place of glibc's; the C++ headers,
# which it drops as well, come back in front of them. Debian's libstdc++
# headers are configured for glibc and ask for its version: none here.
execute_process(COMMAND ${PROCWARD_MUSL_GXX} -dumpversion OUTPUT_VARIABLE PROCWARD_GXX_VERSION
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CMAKE_CXX_FLAGS_INIT "-specs ${PROCWARD_MUSL_SPECS} -isystem /usr/include/c++/${PROCWARD_GXX_VERSION} \
-isystem /usr/include/x86_64-linux-gnu/c++/${PROCWARD_GXX_VERSION} \
-include ${CMAKE_CURRENT_LIST_DIR}/musl_glibc_prereq.h")
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# The compiler checks link nothing: libstdc++ itself is glibc's.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(PROCWARD_MUSL ON CACHE BOOL "Static build against musl" FORCE)
