# The release signing key's public half for the product. Without it the product refuses every
# update installer, so a release build of the program stops at configure time unless the builder
# declares an unsigned development build, which tells its users it cannot update itself.
#
# vellumo_check_update_key(KEY DEV_BUILD BUILD_TYPE BUILDS_PROGRAM) stops with FATAL_ERROR when
# KEY is neither empty nor 64 hex digits, or when it is empty for a release build of the program
# that is not declared a development build.
function(vellumo_check_update_key key dev_build build_type builds_program)
  string(LENGTH "${key}" len)
  if(NOT len EQUAL 0 AND (NOT len EQUAL 64 OR NOT key MATCHES "^[0-9a-fA-F]+$"))
    message(FATAL_ERROR "VELLUMO_UPDATE_PUBKEY_HEX must be 64 hex digits, got '${key}'")
  endif()
  if(len EQUAL 0 AND builds_program AND NOT dev_build AND build_type MATCHES "^(Release|MinSizeRel|RelWithDebInfo)$")
    message(FATAL_ERROR
      "A release build of the program needs the update signing key: -DVELLUMO_UPDATE_PUBKEY_HEX=<64 hex digits> "
      "(scripts/release-sign.sh keygen prints it), or -DVELLUMO_UNSIGNED_DEV_BUILD=ON for a development build "
      "that cannot update itself.")
  endif()
endfunction()
