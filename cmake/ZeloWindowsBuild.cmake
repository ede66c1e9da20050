# The Windows build: the pieces of the Windows backend that exist (the secret store on Credential Manager, the
# icon resource), the executable's resources, and the portable code they need, cross-compiled with mingw-w64;
# its tests run under Wine. Libraries that Debian ships only for Linux stay out of it.

enable_language(RC)
find_package(Threads REQUIRED)

# Debian's header-only libraries are portable C++. They are reached through a folder of their own, so that the
# cross compiler sees them and none of the Linux headers beside them.
set(_zelo_portable_headers "${CMAKE_BINARY_DIR}/portable-headers")
file(MAKE_DIRECTORY "${_zelo_portable_headers}")
foreach(_zelo_header_dir tl nlohmann)
    if(NOT EXISTS "/usr/include/${_zelo_header_dir}")
        message(FATAL_ERROR "/usr/include/${_zelo_header_dir} is missing: install libexpected-dev and "
                            "nlohmann-json3-dev (tools/install-deps.sh)")
    endif()
    file(CREATE_LINK "/usr/include/${_zelo_header_dir}" "${_zelo_portable_headers}/${_zelo_header_dir}" SYMBOLIC)
endforeach()
add_library(tl::expected INTERFACE IMPORTED)
target_include_directories(tl::expected SYSTEM INTERFACE "${_zelo_portable_headers}")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${_zelo_portable_headers}")

add_subdirectory(src/base)
add_subdirectory(src/shell)
add_subdirectory(src/account)
add_subdirectory(src/app)
add_subdirectory(src/shell/win)

# The executable's resources: icon group 32512, the version block and the manifest.
configure_file(src/zelo.rc.in "${CMAKE_BINARY_DIR}/generated/zelo.rc" @ONLY)
add_library(zelo_resources OBJECT "${CMAKE_BINARY_DIR}/generated/zelo.rc")
set_source_files_properties("${CMAKE_BINARY_DIR}/generated/zelo.rc" PROPERTIES
                            OBJECT_DEPENDS "${PROJECT_SOURCE_DIR}/icons/icon.ico;${PROJECT_SOURCE_DIR}/src/zelo.manifest")

if(ZELO_BUILD_TESTS)
    enable_testing()
    add_subdirectory(tests/windows)
endif()
