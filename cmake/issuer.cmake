# The identity service's issuer base URL, compiled into the program as one constant.
#   PAVO_BUILD_PROFILE  dev (default) or release
#   PAVO_ISSUER_URL     the issuer, without a trailing slash; release builds need an https one.
# A dev build without PAVO_ISSUER_URL points at the sandbox identity service on loopback.
set(PAVO_BUILD_PROFILE "dev" CACHE STRING "Build profile: dev or release")
set_property(CACHE PAVO_BUILD_PROFILE PROPERTY STRINGS dev release)
set(PAVO_ISSUER_URL "" CACHE STRING "Issuer base URL of the identity service (https, no trailing slash)")
set(pavo_sandbox_issuer "http://127.0.0.1:18555")

if(NOT PAVO_BUILD_PROFILE MATCHES "^(dev|release)$")
  message(FATAL_ERROR "PAVO_BUILD_PROFILE must be dev or release, not '${PAVO_BUILD_PROFILE}'")
endif()

set(pavo_issuer "${PAVO_ISSUER_URL}")
if(PAVO_BUILD_PROFILE STREQUAL "release")
  if(NOT pavo_issuer MATCHES "^https://[^/?#]+(/[^?#]*[^/?#])?$")
    message(FATAL_ERROR "A release build needs -DPAVO_ISSUER_URL=https://... (no trailing slash), "
                        "got '${pavo_issuer}'")
  endif()
  set(PAVO_ISSUER_OVERRIDABLE 0)
else()
  if(pavo_issuer STREQUAL "")
    set(pavo_issuer "${pavo_sandbox_issuer}")
    message(NOTICE "PAVO: dev build signs in at the sandbox identity service ${pavo_issuer} "
                   "(tools/sandbox/identity); set -DPAVO_ISSUER_URL for a real one")
  endif()
  if(NOT pavo_issuer MATCHES "^https?://[^/?#]+(/[^?#]*[^/?#])?$")
    message(FATAL_ERROR "PAVO_ISSUER_URL must be an http(s) URL without a trailing slash, "
                        "got '${pavo_issuer}'")
  endif()
  set(PAVO_ISSUER_OVERRIDABLE 1)
endif()
if(pavo_issuer MATCHES "[\"\\\\]")
  message(FATAL_ERROR "PAVO_ISSUER_URL must not hold quotes or backslashes")
endif()

set(PAVO_ISSUER_URL_VALUE "${pavo_issuer}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/pavo_issuer.hpp.in
               ${PROJECT_BINARY_DIR}/generated/pavo_issuer.hpp @ONLY)
