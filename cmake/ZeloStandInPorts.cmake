# zelo_stand_in_ports(TARGET PREFIX): for a program that runs the service stand-ins in-process where this build's
# deployment says the services are, the compile definitions PREFIX_DASHBOARD_PORT, PREFIX_IDENTITY_PORT,
# PREFIX_FUNCTIONS_PORT, PREFIX_DATABASE_PORT, PREFIX_GOOGLE_PORT, PREFIX_UPDATE_PORT, PREFIX_WEB_API_KEY and the OAuth clients
# PREFIX_OAUTH_DESKTOP_CLIENT_ID, PREFIX_OAUTH_DESKTOP_CLIENT_SECRET and PREFIX_OAUTH_INSTALLED_CLIENT_ID.
function(zelo_stand_in_ports target prefix)
    set(_definitions "${prefix}_WEB_API_KEY=\"${ZELO_WEB_API_KEY}\""
                     "${prefix}_OAUTH_DESKTOP_CLIENT_ID=\"${ZELO_OAUTH_DESKTOP_CLIENT_ID}\""
                     "${prefix}_OAUTH_DESKTOP_CLIENT_SECRET=\"${ZELO_OAUTH_DESKTOP_CLIENT_SECRET}\""
                     "${prefix}_OAUTH_INSTALLED_CLIENT_ID=\"${ZELO_OAUTH_INSTALLED_CLIENT_ID}\"")
    if(NOT ZELO_GOOGLE_ACCOUNTS_ORIGIN STREQUAL ZELO_GOOGLE_TOKEN_ORIGIN)
        message(FATAL_ERROR "${target} runs Google's stand-in on one port: the accounts and token origins must match")
    endif()
    foreach(_pair DASHBOARD:DASHBOARD IDENTITY:IDENTITY_TOOLKIT FUNCTIONS:FUNCTIONS DATABASE:DATABASE
                  GOOGLE:GOOGLE_ACCOUNTS UPDATE:UPDATE)
        string(REPLACE ":" ";" _pair "${_pair}")
        list(GET _pair 0 _name)
        list(GET _pair 1 _service)
        if(NOT ZELO_${_service}_ORIGIN MATCHES ":([0-9]+)$")
            message(FATAL_ERROR "${target} needs ZELO_${_service}_ORIGIN with an explicit port")
        endif()
        list(APPEND _definitions "${prefix}_${_name}_PORT=${CMAKE_MATCH_1}")
    endforeach()
    target_compile_definitions(${target} PRIVATE ${_definitions})
endfunction()
