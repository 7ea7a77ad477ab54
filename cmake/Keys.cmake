# The catalog verification key is a build setting. A production build must be
# given the real key; any other build without one gets a key pair generated
# into the build directory, so tests can sign documents the built vqx accepts.
# The private half never leaves the build directory.
set(VQX_TEST_SIGNING_KEY "")
if(VQX_CATALOG_PUBLIC_KEY STREQUAL "")
  if(VQX_PRODUCTION STREQUAL "true")
    message(FATAL_ERROR "a production build needs VQX_CATALOG_PUBLIC_KEY")
  endif()
  set(_keydir "${CMAKE_BINARY_DIR}/test-keys")
  file(MAKE_DIRECTORY "${_keydir}")
  if(NOT EXISTS "${_keydir}/catalog.pem")
    execute_process(COMMAND openssl genpkey -algorithm ed25519 -out "${_keydir}/catalog.pem"
                    RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "could not generate the test catalog key")
    endif()
  endif()
  execute_process(
    COMMAND sh -c "openssl pkey -in '${_keydir}/catalog.pem' -pubout -outform DER | tail -c 32 | base64 -w0"
    OUTPUT_VARIABLE _pub RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0 OR _pub STREQUAL "")
    message(FATAL_ERROR "could not read the test catalog public key")
  endif()
  set(VQX_EFFECTIVE_PUBLIC_KEY "${_pub}")
  set(VQX_TEST_SIGNING_KEY "${_keydir}/catalog.pem")
else()
  set(VQX_EFFECTIVE_PUBLIC_KEY "${VQX_CATALOG_PUBLIC_KEY}")
endif()

# WP-CLI's release file is pinned by its SHA-256, a build setting like the
# catalog key: a production build must be given the official digest; any
# other build pins the test stand-in checked in under tests/support.
if(VQX_WPCLI_SHA256 STREQUAL "")
  if(VQX_PRODUCTION STREQUAL "true")
    message(FATAL_ERROR "a production build needs VQX_WPCLI_SHA256")
  endif()
  file(SHA256 "${PROJECT_SOURCE_DIR}/tests/support/fake-wp-cli.php" VQX_EFFECTIVE_WPCLI_SHA256)
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${PROJECT_SOURCE_DIR}/tests/support/fake-wp-cli.php")
elseif(VQX_WPCLI_SHA256 MATCHES "^[0-9a-f]{64}$")
  set(VQX_EFFECTIVE_WPCLI_SHA256 "${VQX_WPCLI_SHA256}")
else()
  message(FATAL_ERROR "VQX_WPCLI_SHA256 must be 64 lowercase hexadecimal characters")
endif()
