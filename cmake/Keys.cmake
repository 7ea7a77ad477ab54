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
