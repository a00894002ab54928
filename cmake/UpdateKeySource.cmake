# Writes the source of built_in_update_key() for a minisign public key file:
#   cmake -DKEY_FILE=<file.pub> -DTEMPLATE=<public_key.cc.in> -DOUTPUT=<file.cc>
#         -P UpdateKeySource.cmake
# The key is built in as the base64 text of the whole key file.
foreach(variable KEY_FILE TEMPLATE OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "UpdateKeySource.cmake needs -D${variable}=...")
  endif()
endforeach()

find_program(BASE64 base64 REQUIRED)
execute_process(COMMAND ${BASE64} -w0 ${KEY_FILE}
  OUTPUT_VARIABLE LARKO_UPDATE_PUBLIC_KEY
  RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR LARKO_UPDATE_PUBLIC_KEY STREQUAL "")
  message(FATAL_ERROR "cannot read the public key ${KEY_FILE}")
endif()
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
