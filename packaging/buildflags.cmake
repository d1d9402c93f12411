# The package's build takes Debian's compiler and linker flags, hardening
# included (stack protector, fortified libc calls, read-only relocations bound
# at start, position-independent executables), from dpkg-buildflags, as a
# Debian package build does: scripts/package turns this on.
option(WEDGECAST_DPKG_BUILDFLAGS "Build with the flags of dpkg-buildflags (hardening=+all)" OFF)
if(NOT WEDGECAST_DPKG_BUILDFLAGS)
    return()
endif()

find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
function(wedgecast_dpkg_buildflag name out)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${DPKG_BUILDFLAGS} --get ${name}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
        OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(${out} "${value}" PARENT_SCOPE)
endfunction()
wedgecast_dpkg_buildflag(CPPFLAGS cppflags)
wedgecast_dpkg_buildflag(CXXFLAGS cxxflags)
wedgecast_dpkg_buildflag(LDFLAGS ldflags)
# CMake has no CPPFLAGS: the preprocessor's flags go with the compiler's.
string(APPEND CMAKE_CXX_FLAGS " ${cppflags} ${cxxflags}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${ldflags}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${ldflags}")
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
message(STATUS "dpkg-buildflags: ${cppflags} ${cxxflags} ${ldflags}")
