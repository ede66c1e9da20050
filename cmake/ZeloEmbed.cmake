# Compiles the sign-in page set (web/) and the icon pictures (icons/) into the program: the text templates are
# filled with deployment values, tools/embed compresses the pages and writes one C++ source, and zelo_content
# carries it. Needs ZELO_DASHBOARD_HOST and ZELO_DASHBOARD_ORIGIN from the deployment file.

set(ZELO_WEB_DIR "${PROJECT_SOURCE_DIR}/web")
set(ZELO_ICON_DIR "${PROJECT_SOURCE_DIR}/icons")
set(ZELO_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")

# The filled templates live in the build folder; the committed files keep their @NAME@ placeholders. @ONLY
# leaves ${...} alone, which both CSS and script text may contain.
configure_file("${ZELO_WEB_DIR}/index.html" "${ZELO_GENERATED_DIR}/web/index.html" @ONLY NEWLINE_STYLE UNIX)
configure_file("${ZELO_WEB_DIR}/signin.js" "${ZELO_GENERATED_DIR}/web/signin.js" @ONLY NEWLINE_STYLE UNIX)

# A host tool; it links zelo_base for SHA-256 and base64.
add_executable(zelo_embed "${PROJECT_SOURCE_DIR}/tools/embed/embed.cpp")
zelo_target_defaults(zelo_embed)
target_link_libraries(zelo_embed PRIVATE zelo_base PkgConfig::BROTLI)
if(ZELO_FUZZ)
    # The fuzz build instruments zelo_base, whose objects then need the sanitizer runtimes at link time.
    target_link_options(zelo_embed PRIVATE -fsanitize=address,undefined)
endif()

# Stored order of the set; the program looks pages up by these keys.
set(_zelo_page_args
    --page "/signin.js=${ZELO_GENERATED_DIR}/web/signin.js"
    --page "/signin.css=${ZELO_WEB_DIR}/signin.css"
    --page "/index.html=${ZELO_GENERATED_DIR}/web/index.html"
    --page "/logo.png=${ZELO_WEB_DIR}/logo.png"
    --script-hash /signin.js)
set(_zelo_icon_args
    --icon "32=${ZELO_ICON_DIR}/32x32.png"
    --icon "128=${ZELO_ICON_DIR}/128x128.png"
    --icon "256=${ZELO_ICON_DIR}/128x128@2x.png")

set(_zelo_content_source "${ZELO_GENERATED_DIR}/app/embedded_content_data.cpp")
add_custom_command(
    OUTPUT "${_zelo_content_source}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${ZELO_GENERATED_DIR}/app"
    COMMAND zelo_embed "${_zelo_content_source}" ${_zelo_page_args} ${_zelo_icon_args}
    # The templates are listed too: configure_file re-runs CMake when they change, and the filled files follow.
    DEPENDS zelo_embed
            "${ZELO_WEB_DIR}/index.html" "${ZELO_WEB_DIR}/signin.js"
            "${ZELO_GENERATED_DIR}/web/index.html" "${ZELO_GENERATED_DIR}/web/signin.js"
            "${ZELO_WEB_DIR}/signin.css" "${ZELO_WEB_DIR}/logo.png"
            "${ZELO_ICON_DIR}/32x32.png" "${ZELO_ICON_DIR}/128x128.png" "${ZELO_ICON_DIR}/128x128@2x.png"
    COMMENT "Embedding the sign-in pages and icons"
    VERBATIM)

add_library(zelo_content STATIC "${_zelo_content_source}" "${PROJECT_SOURCE_DIR}/src/app/embedded_content.hpp")
zelo_target_defaults(zelo_content)
target_link_libraries(zelo_content PUBLIC zelo_shell)
# Its header is one of app/'s, so what links it is of the app layer too.
target_compile_definitions(zelo_content PUBLIC ZELO_APP_LAYER)
