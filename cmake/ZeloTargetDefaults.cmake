# Warnings, sanitizers and include roots shared by every target of the project.

add_library(zelo_build_flags INTERFACE)
target_compile_options(zelo_build_flags INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(ZELO_WERROR)
    target_compile_options(zelo_build_flags INTERFACE -Werror)
endif()
if(ZELO_SANITIZE)
    # No vptr check: the executables' instrumented copies of inline library code (std::shared_ptr's control
    # block) also serve WebKit's JavaScriptCore, whose types the check cannot see, and it then reports false
    # faults when JavaScriptCore tears a VM down.
    target_compile_options(zelo_build_flags INTERFACE -fsanitize=address,undefined -fno-sanitize=vptr
                                                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(zelo_build_flags INTERFACE -fsanitize=address,undefined)
endif()

function(zelo_target_defaults target)
    target_link_libraries(${target} PRIVATE zelo_build_flags)
endfunction()
